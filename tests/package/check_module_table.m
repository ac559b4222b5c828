function ok = check_module_table (cmake_list, repo)
% CHECK_MODULE_TABLE  True when the module table in imfeat_build.m (from which
% the Octave package and the MATLAB build are made) names the same modules,
% sources, include folders and definitions as the CMake build, listed by CMake
% in CMAKE_LIST. Prints what to change otherwise.
  addpath (repo);
  T = imfeat_build ('-table');
  C = T(1).common;
  table = struct ();
  for m = 1:numel (T)
    table.(T(m).name) = struct ('sources', {[T(m).sources, C.sources]}, ...
                                'includes', {[C.includes, T(m).includes]}, ...
                                'definitions', {T(m).definitions});
  end
  cmake = struct ();
  lines = strsplit (strtrim (fileread (cmake_list)), "\n");
  for k = 1:numel (lines)
    f = strsplit (lines{k}, '|');
    items = strsplit (f{3}, ';');
    cmake.(f{1}).(f{2}) = items(~cellfun (@isempty, items));
  end

  ok = true;
  names = union (fieldnames (table), fieldnames (cmake));
  for k = 1:numel (names)
    n = names{k};
    if (~isfield (table, n) || ~isfield (cmake, n))
      printf ('module %s: built by %s only\n', n, ifelse_text (isfield (table, n), ...
              'the table in imfeat_build.m', 'CMake'));
      ok = false;
      continue;
    end
    for field = {'sources', 'includes', 'definitions'}
      a = table.(n).(field{1});
      b = cmake.(n).(field{1});
      only_cmake = setdiff (b, a);
      only_table = setdiff (a, b);
      if (~isempty (only_cmake) || ~isempty (only_table))
        printf ('module %s, %s: CMake only: %s; imfeat_build.m only: %s\n', n, field{1}, ...
                strjoin (only_cmake, ' '), strjoin (only_table, ' '));
        ok = false;
      end
    end
  end
  if (ok)
    printf ('module table: %d modules, the same as the CMake build\n', numel (names));
  else
    printf ('edit module_table in imfeat_build.m to match tools/*/CMakeLists.txt\n');
  end
end

function t = ifelse_text (c, a, b)
  if (c)
    t = a;
  else
    t = b;
  end
end
