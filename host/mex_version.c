/* The interface generation a Linux MEX module reports to its host. MATLAB's own
 * mex script adds its equivalent of this file; our CMake build adds this one. */
const char *mexVersion(void) { return "MATLAB R14 native"; }
