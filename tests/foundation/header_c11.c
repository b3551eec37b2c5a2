/* SPDX-License-Identifier: MIT */
/* Compiles the public header as C11, where its layout checks are
 * _Static_assert declarations rather than the C99 array-typedef form. */
#include "oxel.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#error "this file must be compiled as C11"
#endif

_Static_assert(sizeof(_OXEL_FRAME[2]) == 150, "frames must have a 75-byte stride");

int oxel_c11_record_sizes(void);

int oxel_c11_record_sizes(void) {
  return (int)(sizeof(_OXEL_FRAME) + sizeof(_OXEL_REQUEST) + sizeof(_OXEL_RESPONSE) +
               sizeof(_OXEL_TESTER_PRESENT_PARAM) + sizeof(_OXEL_SESSION_PARAM) +
               sizeof(_OXEL_TRANS_PARAM) + sizeof(_OXEL_ADDRESS_PARAM));
}
