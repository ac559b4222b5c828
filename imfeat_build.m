function out = imfeat_build (outdir)
% IMFEAT_BUILD  Build the toolbox's six MEX modules from their sources.
%
%   imfeat_build           builds velkor, brenvold, tamrisk, Quorvane, drimmel and
%                          imfeat_points, and adds the folder that holds them to the path: inst/
%                          in the unpacked Octave package (beside the help texts),
%                          build/matlab in the repository (the help texts are
%                          copied there)
%   imfeat_build(OUTDIR)   builds into the folder OUTDIR, with the help texts
%   M = imfeat_build(...)  also returns the full file names of the modules built
%   T = imfeat_build('-table')  builds nothing and returns the table of modules
%                          (one struct per module, paths relative to the source
%                          root) with the flags of every module in T(1).common;
%                          the Octave package is made from it
%
%   Run it in MATLAB or GNU Octave, from any folder. It needs a C++17 compiler set
%   up for mex and, for drimmel, the OpenCV development files (found through
%   pkg-config opencv4; on Debian/Ubuntu the package libopencv-dev).
%
%   The modules are built with the definitions and flags of the CMake build
%   (module_table below); -ffp-contract=off keeps the results bit-identical to it.
%
%   See also VELKOR, BRENVOLD, TAMRISK, QUORVANE, DRIMMEL.

  here = fileparts (mfilename ('fullpath'));
  if (nargin == 1 && ischar (outdir) && strcmp (outdir, '-table'))
    out = module_table (read_version (here));
    return;
  end

  % The repository holds the sources at its root and each help text beside its
  % gateway; the Octave package holds them under src/ and inst/.
  in_package = ~exist (fullfile (here, 'tools'), 'dir') && exist (fullfile (here, 'src'), 'dir');
  if (in_package)
    root = fullfile (here, 'src');
    helpdir = fullfile (here, 'inst');
    default_outdir = helpdir;
  else
    root = here;
    helpdir = '';
    default_outdir = fullfile (here, 'build', 'matlab');
  end
  if (nargin < 1 || isempty (outdir))
    outdir = default_outdir;
  end
  if (~exist (outdir, 'dir'))
    mkdir (outdir);
  end
  outdir = absolute (outdir);

  toolbox_version = read_version (root);
  T = module_table (toolbox_version);
  C = T(1).common;
  is_octave = exist ('OCTAVE_VERSION', 'builtin') ~= 0;

  if (is_octave)
    % mkoctfile's own flags are replaced by the build's; it adds -fPIC and the
    % Octave include folders itself.
    env = {'CXXFLAGS', C.cxxflags; 'CFLAGS', C.cflags; 'CPPFLAGS', ' '; ...
           'XTRA_CXXFLAGS', ' '; 'XTRA_CFLAGS', ' '};
    saved = cell (size (env, 1), 1);
    for k = 1:size (env, 1)
      saved{k} = getenv (env{k, 1});
      setenv (env{k, 1}, env{k, 2});
    end
    restore = onCleanup (@() restore_env (env(:, 1), saved));
    octlibdir = mkoctfile ('-p', 'OCTLIBDIR');
    link_common = {'-Wl,-Bsymbolic', ['-Wl,--version-script=' fullfile(root, C.exports)], ...
                   '-Wl,--no-undefined', ['-L' strtrim(octlibdir)], '-loctinterp', '-loctave'};
    ext = '.mex';
  else
    % MATLAB's mex adds its own version script and mexVersion. The gateways use
    % mxGetPr: they are built against the R2017b array API.
    link_common = {};
    ext = ['.' mexext];
  end

  built = {};
  for m = 1:numel (T)
    M = T(m);
    flags = cellfun (@(d) ['-I' fullfile(root, d)], [C.includes, M.includes], 'UniformOutput', false);
    flags = [flags, cellfun(@(d) define_flag(d, is_octave), M.definitions, 'UniformOutput', false)];
    libs = {};
    if (~isempty (M.pkgconfig))
      [cflags, ldirs] = pkg_config (M.pkgconfig, M.name);
      flags = [flags, cflags];
      libs = [ldirs, cellfun(@(l) ['-l' l], M.libraries, 'UniformOutput', false)];
    end

    sources = M.sources;
    if (is_octave)
      sources = [sources, C.sources];
    end
    objdir = tempname ();
    mkdir (objdir);
    cleanup_obj = onCleanup (@() remove_dir (objdir));
    objects = cell (size (sources));
    for k = 1:numel (sources)
      src = fullfile (root, sources{k});
      [~, base] = fileparts (src);
      if (is_octave)
        objects{k} = fullfile (objdir, sprintf ('%d_%s.o', k, base));
        mex ('-c', flags{:}, src, '-o', objects{k});
      else
        % Each source in a folder of its own: two sources may share a name.
        d = fullfile (objdir, sprintf ('%d', k));
        mkdir (d);
        mex ('-R2017b', '-c', ['CXXFLAGS=$CXXFLAGS ' C.cxxflags], ['CFLAGS=$CFLAGS ' C.cflags], ...
             flags{:}, src, '-outdir', d);
        o = dir (fullfile (d, [base '.*']));
        objects{k} = fullfile (d, o(1).name);
      end
    end
    target = fullfile (outdir, [M.name ext]);
    if (is_octave)
      mex ('-o', target, objects{:}, link_common{:}, libs{:});
    else
      mex ('-R2017b', '-output', M.name, '-outdir', outdir, objects{:}, libs{:});
    end
    clear cleanup_obj;

    if (in_package)
      help = fullfile (helpdir, [M.name '.m']);
    else
      help = fullfile (root, M.help);
    end
    [~, hname, hext] = fileparts (help);
    if (~strcmp (absolute (fileparts (help)), outdir))
      copyfile (help, fullfile (outdir, [hname hext]));
    end
    built{end+1} = target;
  end

  % Beside the modules, as in the package: the overview (help imfeat), and
  % imfeat_sample with the sample photographs it finds in data/.
  if (in_package)
    overview = fileread (fullfile (helpdir, 'imfeat.m'));
    sampler = fullfile (helpdir, 'imfeat_sample.m');
    samples = fullfile (helpdir, 'data');
  else
    overview = strrep (fileread (fullfile (root, 'package', 'inst', 'imfeat.m.in')), ...
                       '@PROJECT_VERSION@', toolbox_version);
    sampler = fullfile (root, 'package', 'inst', 'imfeat_sample.m');
    samples = fullfile (root, 'demo', 'data');
  end
  if (~strcmp (absolute (fileparts (sampler)), outdir))
    fid = fopen (fullfile (outdir, 'imfeat.m'), 'w');
    fputs (fid, overview);
    fclose (fid);
    copyfile (sampler, fullfile (outdir, 'imfeat_sample.m'));
    if (~exist (fullfile (outdir, 'data'), 'dir'))
      mkdir (fullfile (outdir, 'data'));
    end
    files = [dir(fullfile (samples, '*.png')); dir(fullfile (samples, 'README.md'))];
    for k = 1:numel (files)
      copyfile (fullfile (samples, files(k).name), fullfile (outdir, 'data', files(k).name));
    end
  end

  addpath (outdir);
  names = cellfun (@(f) [f ' '], {T.name}, 'UniformOutput', false);
  fprintf ('imfeat %s: built %s(%s) in %s, with their help texts; the folder is on the path.\n', ...
           toolbox_version, [names{:}], ext, outdir);
  if (nargout > 0)
    out = built;
  end
end

function T = module_table (version)
  % The modules of the toolbox: the one table of sources, include folders and
  % definitions, used by this script and by the Octave package's Makefile
  % (written from it). The CMake build (tools/*/CMakeLists.txt) must agree; the
  % test module_table checks that it does. Paths are relative to the source root.
  %
  % Flags of every module, as in CMakeLists.txt: results are compared bit for
  % bit, so no fused multiply-add, no fast math, no machine-specific code.
  C.cxxflags = '-O2 -ffp-contract=off -fno-fast-math -fno-gnu-unique -Wall -Wextra -std=gnu++17';
  C.cflags = '-O2 -ffp-contract=off -fno-fast-math -fno-gnu-unique -Wall -Wextra';
  C.includes = {'common'};
  C.sources = {'host/mex_version.c'};  % Octave only: MATLAB's mex adds its own
  C.exports = 'host/exports.map';      % Octave only: mexFunction and mexVersion
  C.version = version;

  pi_full = {'SIFT_PI=3.141592653589793', 'SIFT_TWO_PI=6.283185307179586'};
  pi_short = {'SIFT_PI=3.14159265358979', 'SIFT_TWO_PI=6.28318530717958'};
  % name, sources, include folders, definitions, pkg-config package, libraries, help text
  rows = {
    'velkor', {'tools/velkor/velkor.cpp', 'tools/velkor/velkor_command.cpp', ...
               'descriptor_core/sift_func.cpp'}, {'descriptor_core'}, ...
        [{'VELKOR_COMMAND="velkor"'}, pi_full, {'SIFT_MODULO_PI_AT_LOAD=1'}], '', {}, ...
        'tools/velkor/velkor.m'
    'brenvold', {'tools/velkor/velkor.cpp', 'tools/velkor/velkor_command.cpp', ...
                 'descriptor_core/sift_func.cpp'}, {'descriptor_core'}, ...
        [{'VELKOR_COMMAND="brenvold"'}, pi_short, {'SIFT_MODULO_PI_AT_LOAD=1'}], '', {}, ...
        'tools/velkor/brenvold.m'
    'tamrisk', {'tools/tamrisk/tamrisk.cpp', 'tools/tamrisk/tamrisk_command.cpp', ...
                'tools/tamrisk/dense_grid.cpp', ...
                'descriptor_core/sift_func.cpp'}, {'descriptor_core', 'tools/tamrisk'}, ...
        [pi_full, {'SIFT_MODULO_PI_AT_LOAD=0'}], '', {}, ...
        'tools/tamrisk/tamrisk.m'
    'Quorvane', {'tools/quorvane/quorvane_gateway.cpp', 'tools/quorvane/quorvane_command.cpp', ...
                 'tools/quorvane/CalcEntropyScalesOpt.cpp', 'tools/quorvane/Hists.cpp'}, ...
        {'descriptor_core', 'tools/quorvane'}, ...
        {['QUORVANE_VERSION="' version '"']}, '', {}, ...
        'tools/quorvane/Quorvane.m'
    'drimmel', {'tools/drimmel/drimmel.cpp', 'tools/drimmel/drimmel_command.cpp', ...
                'tools/drimmel/ip_detector.cpp', ...
                'tools/drimmel/kernels.cpp'}, {'descriptor_core', 'tools/drimmel'}, ...
        {}, 'opencv4', {'opencv_imgproc', 'opencv_core'}, ...
        'tools/drimmel/drimmel.m'
    'imfeat_points', {'tools/points/imfeat_points.cpp', 'tools/points/points_pipeline.cpp', ...
                      'tools/drimmel/drimmel_command.cpp', 'tools/velkor/velkor_command.cpp', ...
                      'descriptor_core/sift_func.cpp', 'tools/drimmel/ip_detector.cpp', ...
                      'tools/drimmel/kernels.cpp'}, {'descriptor_core', 'tools/drimmel'}, ...
        [pi_full, {'SIFT_MODULO_PI_AT_LOAD=1'}], 'opencv4', {'opencv_imgproc', 'opencv_core'}, ...
        'tools/points/imfeat_points.m'
  };
  T = cell2struct (rows, {'name', 'sources', 'includes', 'definitions', 'pkgconfig', ...
                          'libraries', 'help'}, 2);
  T(1).common = C;
end

function v = read_version (root)
  f = fullfile (root, 'VERSION');
  if (~exist (f, 'file'))
    f = fullfile (root, 'src', 'VERSION');
  end
  v = strtrim (fileread (f));
end

function flag = define_flag (d, is_octave)
  % Octave's mex passes its arguments through two shells: a quote in a
  % definition's value must be escaped for both.
  if (is_octave)
    d = strrep (d, '"', '\\\"');
  end
  flag = ['-D' d];
end

function [cflags, ldirs] = pkg_config (package, module)
  [s1, c] = system (['pkg-config --cflags ' package]);
  [s2, l] = system (['pkg-config --libs-only-L ' package]);
  if (s1 ~= 0 || s2 ~= 0)
    error ('imfeat_build:missingDependency', ...
           ['imfeat_build: %s needs the OpenCV development files, which pkg-config ' ...
            'cannot find (%s); install them (on Debian/Ubuntu: libopencv-dev)'], module, package);
  end
  cflags = strsplit (strtrim (c));
  ldirs = strsplit (strtrim (l));
  cflags = cflags(~cellfun (@isempty, cflags));
  ldirs = ldirs(~cellfun (@isempty, ldirs));
end

function p = absolute (p)
  if (exist ('make_absolute_filename', 'builtin') || exist ('make_absolute_filename'))
    p = make_absolute_filename (p);
  else
    old = cd (p);
    p = pwd ();
    cd (old);
  end
end

function restore_env (names, values)
  for k = 1:numel (names)
    if (isempty (values{k}))
      unsetenv (names{k});
    else
      setenv (names{k}, values{k});
    end
  end
end

function remove_dir (d)
  if (exist (d, 'dir'))
    rmdir (d, 's');
  end
end
