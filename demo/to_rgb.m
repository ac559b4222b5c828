function rgb = to_rgb(img)
% TO_RGB  A grey (M-by-N) or colour picture as M-by-N-by-3 uint8, for drawing on.
  if ~isa(img, 'uint8')
    img = uint8(round(255 * min(max(double(img), 0), 1)));
  end
  if size(img, 3) == 1
    rgb = repmat(img, [1, 1, 3]);
  else
    rgb = img(:, :, 1:3);
  end
end
