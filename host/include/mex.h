/* The MEX interface of the toolbox's own test host.
 *
 * This is the subset of the MEX API that the toolbox's gateways and tests use,
 * with the documented names, types and class numbers, so that a gateway written
 * against it builds unchanged for GNU Octave and MATLAB. The implementation is
 * host/src/host.cpp; modules link against libmexhost, the way MATLAB modules link
 * against the host's matrix and MEX libraries.
 */
#ifndef TOOLBOX_TEST_HOST_MEX_H
#define TOOLBOX_TEST_HOST_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;

typedef size_t mwSize;
typedef size_t mwIndex;
typedef ptrdiff_t mwSignedIndex;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxLOGICAL_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxVOID_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
  mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef unsigned short mxChar;
typedef bool mxLogical;

/* The gateway every module exports. */
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

/* Creation. Every array created during a call belongs to that call: it is
 * released when the call ends unless it was stored in an output slot. */
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
mxArray *mxCreateDoubleScalar(double value);
mxArray *mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
mxArray *mxCreateNumericArray(mwSize ndim, const mwSize *dims, mxClassID classid,
                              mxComplexity flag);
/* Numeric arrays whose elements the module writes itself: this host fills
 * them with all-one bytes (see MEXHOST_UNINIT in host.cpp). */
mxArray *mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
mxArray *mxCreateUninitNumericArray(mwSize ndim, const mwSize *dims, mxClassID classid,
                                    mxComplexity flag);
mxArray *mxCreateCellMatrix(mwSize m, mwSize n);
mxArray *mxCreateCellArray(mwSize ndim, const mwSize *dims);
mxArray *mxCreateString(const char *str);
mxArray *mxCreateLogicalScalar(mxLogical value);
mxArray *mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag);
void mxDestroyArray(mxArray *array);

/* Queries. */
mxClassID mxGetClassID(const mxArray *array);
const char *mxGetClassName(const mxArray *array);
bool mxIsDouble(const mxArray *array);
bool mxIsSingle(const mxArray *array);
bool mxIsUint8(const mxArray *array);
bool mxIsUint32(const mxArray *array);
bool mxIsCell(const mxArray *array);
bool mxIsChar(const mxArray *array);
bool mxIsLogical(const mxArray *array);
bool mxIsNumeric(const mxArray *array);
bool mxIsComplex(const mxArray *array);
bool mxIsSparse(const mxArray *array);
bool mxIsEmpty(const mxArray *array);
size_t mxGetM(const mxArray *array);
size_t mxGetN(const mxArray *array);
mwSize mxGetNumberOfDimensions(const mxArray *array);
const mwSize *mxGetDimensions(const mxArray *array);
size_t mxGetNumberOfElements(const mxArray *array);
size_t mxGetElementSize(const mxArray *array);

/* Data. */
double *mxGetPr(const mxArray *array);
double *mxGetPi(const mxArray *array);
void *mxGetData(const mxArray *array);
double mxGetScalar(const mxArray *array);
mxArray *mxGetCell(const mxArray *array, mwIndex index);
void mxSetCell(mxArray *array, mwIndex index, mxArray *value);
void mxSetM(mxArray *array, mwSize m);
void mxSetN(mxArray *array, mwSize n);
void mxSetPr(mxArray *array, double *data);
void mxSetData(mxArray *array, void *data);

/* Host memory: released when the call ends unless installed as array data. */
void *mxMalloc(size_t n);
void *mxCalloc(size_t n, size_t size);
void *mxRealloc(void *ptr, size_t size);
void mxFree(void *ptr);

/* Console, warnings and errors. mexErrMsgTxt and mexErrMsgIdAndTxt end the call:
 * they never return, and no output reaches the caller. */
int mexPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void mexWarnMsgTxt(const char *text);
void mexWarnMsgIdAndTxt(const char *id, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void mexErrMsgTxt(const char *text) __attribute__((noreturn));
void mexErrMsgIdAndTxt(const char *id, const char *format, ...)
    __attribute__((noreturn, format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
