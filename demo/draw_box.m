function pic = draw_box(pic, r, c, side, colour)
% DRAW_BOX  Outlines the side-by-side square whose top-left pixel is (r, c) in an
%   M-by-N-by-3 uint8 picture.
  r1 = r + side - 1; c1 = c + side - 1;
  pic = draw_line(pic, r, c, r, c1, colour);
  pic = draw_line(pic, r1, c, r1, c1, colour);
  pic = draw_line(pic, r, c, r1, c, colour);
  pic = draw_line(pic, r, c1, r1, c1, colour);
end
