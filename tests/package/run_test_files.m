function ok = run_test_files (list)
% RUN_TEST_FILES  Runs the Octave test blocks of every file named in the text
% file LIST (one a line) against the commands on the path; true when all pass.
  files = strsplit (strtrim (fileread (list)), "\n");
  ok = ~isempty (files);
  for k = 1:numel (files)
    [n, nmax] = test (files{k}, 'quiet', stdout);
    printf ('%s: %d of %d passed\n', files{k}, n, nmax);
    ok = ok && n == nmax && nmax > 0;
  end
end
