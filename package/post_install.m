function post_install (desc)
% Run by pkg install once the package is in place: puts a copy of each help
% text beside its module too, so that Octave's help index (built next, from
% every folder of the package) finds the help of each module in its folder.
  mods = dir (fullfile (desc.archprefix, '*', '*.mex'));
  for k = 1:numel (mods)
    [~, name] = fileparts (mods(k).name);
    help = fullfile (desc.dir, [name '.m']);
    if (exist (help, 'file'))
      copyfile (help, mods(k).folder);
    end
  end
end
