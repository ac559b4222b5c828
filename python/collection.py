# imfeat.collection: the outputs of an `imfeat run` (this file is compiled into
# the module and run in its namespace when it is imported).


class Image(tuple):
    """One image of a collection: (source, outputs, options).

    source  -- the image as the list names it
    outputs -- a dict of the image's variables as its MAT file holds them
               (D, P, R, L, dropped, command, conversion, messages, version):
               arrays as scipy.io.loadmat gives them (one column per
               descriptor, window, record or point, as in Octave)
    options -- a dict of the options the command ran with
    """
    __slots__ = ()

    def __new__(cls, source, outputs, options):
        return tuple.__new__(cls, (source, outputs, options))

    source = property(lambda self: self[0])
    outputs = property(lambda self: self[1])
    options = property(lambda self: self[2])

    def __repr__(self):
        return "imfeat.Image(source=%r, outputs=[%s], options=[%s])" % (
            self[0], ", ".join(self[1]), ", ".join(self[2]))


def _tsv_fields(line):
    fields, cur, i = [], [], 0
    while i < len(line):
        c = line[i]
        if c == "\t":
            fields.append("".join(cur))
            cur = []
        elif c == "\\" and i + 1 < len(line):
            i += 1
            n = line[i]
            cur.append({"t": "\t", "n": "\n", "r": "\r"}.get(n, n))
        else:
            cur.append(c)
        i += 1
    fields.append("".join(cur))
    return fields


def _tsv_lines(path):
    import os
    if not os.path.exists(path):
        return
    with open(path, "rb") as f:
        for raw in f:
            if not raw.endswith(b"\n"):
                break  # a line cut by a killed task
            line = raw[:-1].decode("utf-8", "surrogateescape")
            if line.endswith("\r"):
                line = line[:-1]
            if line and not line.startswith("#"):
                yield _tsv_fields(line)


def _simplify(value):
    import numpy
    if isinstance(value, dict):
        return {k: _simplify(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_simplify(v) for v in value]
    if isinstance(value, numpy.ndarray) and value.dtype == object:
        return [_simplify(v) for v in value.ravel(order="F")]
    return value


def _image(source, variables):
    variables = {k: v for k, v in variables.items() if not k.startswith("__")}
    options = variables.pop("options", {})
    messages = variables.get("messages")
    if messages is not None and not isinstance(messages, list):
        variables["messages"] = [messages] if isinstance(messages, str) else list(messages)
    variables.pop("source", None)
    return Image(source, {k: _simplify(v) for k, v in variables.items()}, _simplify(options))


def _read_entry(out, container, entry, offset, size, crc, headers):
    """One image out of a container: its header and element as a MAT file."""
    import io
    import os
    import zlib
    import scipy.io
    path = os.path.join(out, container)
    with open(path, "rb") as f:
        header = headers.get(path)
        if header is None:
            header = headers[path] = f.read(128)
        f.seek(offset)
        element = f.read(size)
    if len(element) != size or zlib.crc32(element) != crc:
        raise OSError("%s: the entry %s does not match its index (size or checksum)"
                      % (path, entry))
    m = scipy.io.loadmat(io.BytesIO(header + element), simplify_cells=True)
    return m[entry]


def collection(out):
    """Iterates over the images an `imfeat run` has stored in the folder out.

    Yields an imfeat.Image (source, outputs, options) for every image done,
    whether stored one file per image or packed (--pack): packed images come
    first, shard by shard in the order they were stored, each checked against
    its index's size and CRC-32; then the images with files of their own,
    shard by shard in the order of the list (shards of the last run's count). Images that failed or are pending are not yielded
    (`imfeat status` lists them).

    Reading needs scipy.
    """
    import glob
    import os
    import re
    try:
        import scipy.io  # noqa: F401
    except ImportError as e:
        raise ImportError("imfeat.collection needs scipy (Debian: python3-scipy)") from e
    meta = os.path.join(out, "_imfeat")
    if not os.path.isdir(meta):
        raise FileNotFoundError("%s holds no imfeat run (no %s)" % (out, meta))

    def shard_of(path):
        m = re.match(r"index-(\d+)-of-(\d+)\.tsv$", os.path.basename(path))
        return (int(m.group(2)), int(m.group(1))) if m else (0, 0)

    packed = set()
    headers = {}
    for index in sorted(glob.glob(os.path.join(meta, "index-*-of-*.tsv")), key=shard_of):
        for f in _tsv_lines(index):
            if len(f) != 8 or f[4] != "done":
                continue
            source, output, container, entry = f[0], f[1], f[2], f[3]
            packed.add(output)
            if entry == "":  # a file of its own (too large for a container)
                import scipy.io
                m = scipy.io.loadmat(os.path.join(out, container), simplify_cells=True)
            else:
                m = _read_entry(out, container, entry, int(f[5]), int(f[6]), int(f[7]), headers)
            yield _image(source, m)
    import scipy.io
    shards = 1
    for f in _tsv_lines(os.path.join(meta, "run.tsv")):
        if len(f) == 2 and f[0] == "shards" and f[1].isdigit():
            shards = max(1, int(f[1]))
    for i in range(shards):
        record = os.path.join(meta, "images-%d-of-%d.tsv" % (i, shards))
        for f in _tsv_lines(record):
            if len(f) < 3 or f[2] == "" or f[2] in packed:
                continue
            path = os.path.join(out, f[2])
            if os.path.isfile(path):
                yield _image(f[1], scipy.io.loadmat(path, simplify_cells=True))
