// A module that exercises the test host the way gateways use it; it is built
// for the test host only. Argument 1 picks what it does.
#include <string>

#include "gateway.h"
#include "mex.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  int mode = nrhs > 0 ? static_cast<int>(mxGetScalar(prhs[0])) : 0;
  switch (mode) {
    case 1: {  // fill every slot; leave a stray array and an mxMalloc block behind
      for (int k = 0; k < (nlhs < 1 ? 1 : nlhs); ++k) plhs[k] = mxCreateDoubleScalar(k + 1);
      mxCreateDoubleMatrix(100, 100, mxREAL);
      mxMalloc(1000);
      return;
    }
    case 2: {  // print, warn, create an output, then fail
      mexPrintf("line %d\n", 1);
      mexWarnMsgTxt("careful");
      plhs[0] = mxCreateDoubleMatrix(10, 10, mxREAL);
      mxMalloc(500);
      mexErrMsgIdAndTxt("probe:fail", "%s", "it failed\n");
    }
    case 3: {  // report the shape queries of argument 2
      const mxArray* a = prhs[1];
      plhs[0] = mxCreateDoubleMatrix(1, 6, mxREAL);
      double* o = mxGetPr(plhs[0]);
      o[0] = static_cast<double>(mxGetNumberOfDimensions(a));
      o[1] = static_cast<double>(mxGetM(a));
      o[2] = static_cast<double>(mxGetN(a));
      o[3] = static_cast<double>(mxGetNumberOfElements(a));
      o[4] = mxGetClassID(a);
      o[5] = mxGetScalar(a);
      return;
    }
    case 4: {  // grow a result the way the saliency tool does
      plhs[0] = mxCreateDoubleMatrix(2, 1, mxREAL);
      double* p = mxGetPr(plhs[0]);
      p[0] = 7;
      p[1] = 8;
      p = static_cast<double*>(mxRealloc(p, 6 * sizeof(double)));
      mxSetPr(plhs[0], p);
      mxSetN(plhs[0], 3);
      p[5] = 9;
      return;
    }
    case 5: {  // a cell output whose elements were created in the call
      mwSize dims[2] = {1, 2};
      plhs[0] = mxCreateCellArray(2, dims);
      mxSetCell(plhs[0], 0, mxCreateDoubleScalar(1));
      mxSetCell(plhs[0], 1, mxCreateString("ab"));
      mwSize u[1] = {5};
      mxArray* list = mxCreateNumericArray(1, u, mxUINT32_CLASS, mxREAL);
      mxSetM(list, 3);  // cut, as ring lists are
      return;
    }
    case 6: {  // count the calls made on this copy of the module
      static int calls = 0;
      plhs[0] = mxCreateDoubleScalar(++calls);
      return;
    }
    case 7: {  // an uninitialised 2-by-3 double matrix, returned as the host left it
      plhs[0] = mxCreateUninitNumericMatrix(2, 3, mxDOUBLE_CLASS, mxREAL);
      return;
    }
    case 8: {  // replay a log through the gateway: 300 lines with a warning among
               // them, a line longer than a run, a warning, a line with a null character
      tbx::MessageLog log;
      for (int k = 0; k < 300; ++k) {
        log.print("line %03d of the log, each line exactly 64 bytes long ..........\n", k);
        if (k == 150) log.warn("careful");
      }
      log.print("%s\n", std::string(5000, 'x').c_str());
      log.warn("second");
      log.print("ab%ccd\n", 0);
      log.print("last\n");
      tbx::flush(log);
      return;
    }
    default:
      mexErrMsgTxt("unknown mode");
  }
}
