function tarball = make_package (repo, distdir)
% MAKE_PACKAGE  Write DISTDIR/imfeat-<version>.tar.gz, the toolbox as an Octave
% package, from the repository REPO.
%
%   The package holds DESCRIPTION, INDEX, COPYING, NEWS, the help texts in inst/
%   (post_install.m copies them beside the installed modules too),
%   the sources in src/ (laid out as in the repository) with the Makefile that
%   pkg install runs, and imfeat_build.m for MATLAB. The modules, their sources
%   and definitions come from the module table in imfeat_build.m; src/ holds
%   exactly the sources of the table and the headers they include. `make package`
%   runs this.

  addpath (repo);
  T = imfeat_build ('-table');
  C = T(1).common;
  name = 'imfeat';
  stage = fullfile (distdir, [name '-' C.version]);
  if (exist (stage, 'dir'))
    confirm_recursive_rmdir (false, 'local');
    rmdir (stage, 's');
  end
  mkdir (fullfile (stage, 'inst'));
  mkdir (fullfile (stage, 'src'));

  % Sources: those of the table, the headers they include (as the compiler
  % finds them) and what every module links.
  files = [C.sources, {C.exports, 'VERSION'}];
  for m = 1:numel (T)
    files = [files, T(m).sources, headers(repo, T(m), C)];
  end
  files = unique (files);
  for k = 1:numel (files)
    copy (fullfile (repo, files{k}), fullfile (stage, 'src', files{k}));
  end
  copy (fullfile (repo, 'package', 'Makefile'), fullfile (stage, 'src', 'Makefile'));
  write_file (fullfile (stage, 'src', 'modules.mk'), modules_mk (T, C));

  for m = 1:numel (T)
    copy (fullfile (repo, T(m).help), fullfile (stage, 'inst', [T(m).name '.m']));
  end
  % The overview (help imfeat) with the version, imfeat_sample and the sample
  % photographs it finds in inst/data.
  write_file (fullfile (stage, 'inst', 'imfeat.m'), ...
              strrep (fileread (fullfile (repo, 'package', 'inst', 'imfeat.m.in')), '@PROJECT_VERSION@', C.version));
  copy (fullfile (repo, 'package', 'inst', 'imfeat_sample.m'), fullfile (stage, 'inst', 'imfeat_sample.m'));
  samples = [dir(fullfile (repo, 'demo', 'data', '*.png')); dir(fullfile (repo, 'demo', 'data', 'README.md'))];
  for k = 1:numel (samples)
    copy (fullfile (repo, 'demo', 'data', samples(k).name), fullfile (stage, 'inst', 'data', samples(k).name));
  end
  for r = {'imfeat_load', 'imfeat_collection'}  % the readers of imfeat run's outputs
    copy (fullfile (repo, 'tools', 'imfeat', 'octave', [r{1} '.m']), fullfile (stage, 'inst', [r{1} '.m']));
  end
  copy (fullfile (repo, 'imfeat_build.m'), fullfile (stage, 'imfeat_build.m'));
  copy (fullfile (repo, 'package', 'post_install.m'), fullfile (stage, 'post_install.m'));
  copy (fullfile (repo, 'LICENSE'), fullfile (stage, 'COPYING'));
  copy (fullfile (repo, 'NEWS'), fullfile (stage, 'NEWS'));
  copy (fullfile (repo, 'package', 'INDEX'), fullfile (stage, 'INDEX'));

  % The date of the last commit keeps the package the same for the same sources.
  [s, date] = system (sprintf ('git -C "%s" log -1 --format=%%cs 2>/dev/null', repo));
  date = strtrim (date);
  if (s ~= 0 || isempty (date))
    date = datestr (now (), 'yyyy-mm-dd');
  end
  desc = fileread (fullfile (repo, 'package', 'DESCRIPTION'));
  desc = strrep (strrep (desc, '@VERSION@', C.version), '@DATE@', date);
  write_file (fullfile (stage, 'DESCRIPTION'), desc);

  tarball = fullfile (distdir, sprintf ('%s-%s.tar.gz', name, C.version));
  cmd = sprintf (['cd "%s" && tar --sort=name --owner=0 --group=0 --numeric-owner ' ...
                  '--mtime="%s 00:00Z" -cf - "%s-%s" | gzip -9n > "%s"'], ...
                 distdir, date, name, C.version, tarball);
  if (system (cmd) ~= 0)
    error ('make_package: tar failed: %s', cmd);
  end
  printf ('%s\n', tarball);
end

function list = headers (repo, M, C)
  % The repository's headers that the module's sources include, from the
  % compiler's dependency list (system and Octave headers left out).
  inc = cellfun (@(d) ['-I' fullfile(repo, d)], [C.includes, M.includes], 'UniformOutput', false);
  inc{end+1} = ['-I' mkoctfile('-p', 'OCTINCLUDEDIR')];
  if (~isempty (M.pkgconfig))
    [~, c] = system (['pkg-config --cflags ' M.pkgconfig]);
    inc{end+1} = strtrim (c);
  end
  defs = cellfun (@(d) ['''-D' d ''''], M.definitions, 'UniformOutput', false);
  list = {};
  for k = 1:numel (M.sources)
    cmd = sprintf ('g++ -std=gnu++17 -MM %s %s "%s"', strjoin (inc, ' '), strjoin (defs, ' '), ...
                   fullfile (repo, M.sources{k}));
    [s, out] = system (cmd);
    if (s ~= 0)
      error ('make_package: cannot list the headers of %s:\n%s', M.sources{k}, out);
    end
    deps = regexp (strrep (out, "\\\n", ' '), '\s+', 'split');
    deps = deps(cellfun (@(f) numel (f) > 2 && strcmp (f(end-1:end), '.h'), deps));
    root = [make_absolute_filename(repo) '/'];
    for j = 1:numel (deps)
      f = canonicalize_file_name (deps{j});
      if (strncmp (f, root, numel (root)))
        list{end+1} = f(numel (root)+1:end);
      end
    end
  end
end

function text = modules_mk (T, C)
  line = @(varargin) sprintf ('%s\n', sprintf (varargin{:}));
  text = [line('# Written by make_package from the module table in imfeat_build.m: what'), ...
          line('# each module is built from, paths relative to this folder.'), ...
          line('IMFEAT_VERSION = %s', C.version), ...
          line('IMFEAT_CXXFLAGS = %s', C.cxxflags), ...
          line('IMFEAT_CFLAGS = %s', C.cflags), ...
          line('IMFEAT_INCLUDES = %s', strjoin (C.includes, ' ')), ...
          line('IMFEAT_SOURCES = %s', strjoin (C.sources, ' ')), ...
          line('IMFEAT_EXPORTS = %s', C.exports), ...
          line('IMFEAT_MODULES = %s', strjoin ({T.name}, ' '))];
  for m = 1:numel (T)
    M = T(m);
    text = [text, "\n", ...
            line('%s_SOURCES = %s', M.name, strjoin (M.sources, ' ')), ...
            line('%s_INCLUDES = %s', M.name, strjoin (M.includes, ' ')), ...
            line('%s_DEFINES = %s', M.name, strjoin (M.definitions, ' ')), ...
            line('%s_PKGCONFIG = %s', M.name, M.pkgconfig), ...
            line('%s_LIBRARIES = %s', M.name, strjoin (M.libraries, ' '))];
  end
end

function copy (from, to)
  d = fileparts (to);
  if (~exist (d, 'dir'))
    mkdir (d);
  end
  [ok, msg] = copyfile (from, to);
  if (~ok)
    error ('make_package: cannot copy %s: %s', from, msg);
  end
end

function write_file (name, text)
  fid = fopen (name, 'w');
  fputs (fid, text);
  fclose (fid);
end
