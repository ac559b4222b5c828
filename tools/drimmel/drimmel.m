function varargout = drimmel(varargin)
% DRIMMEL  placeholder
  error('drimmel:notBuilt', 'drimmel: the compiled module is missing');
end
