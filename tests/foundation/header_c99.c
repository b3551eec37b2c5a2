/* SPDX-License-Identifier: MIT */
/* The public header as a C99 host sees it: it compiles cleanly with every
 * warning on, the records have the exact byte layout the library uses, the
 * constants have their documented values, and the shared library can be
 * driven from C, transmit callback included. */
#include "oxel.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ != 199901L
#error "this file must be compiled as C99"
#endif

/* Defined in header_c11.c, which compiles the header as C11 (its layout
 * checks then use _Static_assert). */
int oxel_c11_record_sizes(void);

static int failures = 0;

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

#define CHECK_OFFSET(type, field, value) CHECK(offsetof(type, field) == (value))

static void CheckLayout(void) {
  _OXEL_FRAME frames[2];

  CHECK(sizeof(_OXEL_FRAME) == 75);
  CHECK(sizeof frames == 150); /* packed: arrays have a 75-byte stride */
  CHECK((const char*)&frames[1] - (const char*)&frames[0] == 75);
  CHECK_OFFSET(_OXEL_FRAME, id, 0);
  CHECK_OFFSET(_OXEL_FRAME, type, 4);
  CHECK_OFFSET(_OXEL_FRAME, reserved1, 5);
  CHECK_OFFSET(_OXEL_FRAME, len, 6);
  CHECK_OFFSET(_OXEL_FRAME, data, 7);
  CHECK(sizeof frames[0].data == 64);
  CHECK_OFFSET(_OXEL_FRAME, reserved2, 71);
  CHECK(sizeof frames[0].reserved2 == 4);

  CHECK(sizeof(_OXEL_REQUEST) == 24);
  CHECK_OFFSET(_OXEL_REQUEST, src, 0);
  CHECK_OFFSET(_OXEL_REQUEST, dst, 4);
  CHECK_OFFSET(_OXEL_REQUEST, sups, 8);
  CHECK_OFFSET(_OXEL_REQUEST, sid, 9);
  CHECK_OFFSET(_OXEL_REQUEST, reserved, 10);
  CHECK_OFFSET(_OXEL_REQUEST, data, 12);
  CHECK_OFFSET(_OXEL_REQUEST, data_len, 20);

  CHECK(sizeof(_OXEL_RESPONSE) == 19);
  CHECK_OFFSET(_OXEL_RESPONSE, status, 0);
  CHECK_OFFSET(_OXEL_RESPONSE, positive, 1);
  CHECK_OFFSET(_OXEL_RESPONSE, response_sid, 2);
  CHECK_OFFSET(_OXEL_RESPONSE, data, 3);
  CHECK_OFFSET(_OXEL_RESPONSE, neg_sid, 3);
  CHECK_OFFSET(_OXEL_RESPONSE, nrc, 4);
  CHECK_OFFSET(_OXEL_RESPONSE, data_len, 11);
  CHECK_OFFSET(_OXEL_RESPONSE, reserved, 15);

  CHECK(sizeof(_OXEL_TESTER_PRESENT_PARAM) == 11);
  CHECK_OFFSET(_OXEL_TESTER_PRESENT_PARAM, src, 0);
  CHECK_OFFSET(_OXEL_TESTER_PRESENT_PARAM, period_ms, 4);
  CHECK_OFFSET(_OXEL_TESTER_PRESENT_PARAM, sups, 6);
  CHECK_OFFSET(_OXEL_TESTER_PRESENT_PARAM, reserved, 7);

  CHECK(sizeof(_OXEL_SESSION_PARAM) == 12);
  CHECK_OFFSET(_OXEL_SESSION_PARAM, request_timeout, 0);
  CHECK_OFFSET(_OXEL_SESSION_PARAM, pending_timeout, 2);
  CHECK_OFFSET(_OXEL_SESSION_PARAM, options, 4);
  CHECK_OFFSET(_OXEL_SESSION_PARAM, reserved, 5);

  CHECK(sizeof(_OXEL_TRANS_PARAM) == 16);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, version, 0);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, max_frame_len, 1);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, st_min, 2);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, block_size, 3);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, fill_byte, 4);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, frame_type, 5);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, fixed_st_min, 6);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, tx_st_min, 7);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, fc_timeout, 8);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, padding, 10);
  CHECK_OFFSET(_OXEL_TRANS_PARAM, reserved, 11);

  CHECK(sizeof(_OXEL_ADDRESS_PARAM) == 12);
  CHECK_OFFSET(_OXEL_ADDRESS_PARAM, src, 0);
  CHECK_OFFSET(_OXEL_ADDRESS_PARAM, dst, 4);
  CHECK_OFFSET(_OXEL_ADDRESS_PARAM, frame_type, 8);
  CHECK_OFFSET(_OXEL_ADDRESS_PARAM, max_frame_len, 9);
  CHECK_OFFSET(_OXEL_ADDRESS_PARAM, reserved, 10);

  /* The C11 translation unit sees the same sizes. */
  CHECK(oxel_c11_record_sizes() == 75 + 24 + 19 + 11 + 12 + 16 + 12);
}

static void CheckConstants(void) {
  CHECK(OXEL_STATUS_OK == 0);
  CHECK(OXEL_STATUS_TIMEOUT == 1);
  CHECK(OXEL_STATUS_SEND_FAIL == 2);
  CHECK(OXEL_STATUS_CANCEL == 3);
  CHECK(OXEL_STATUS_SUPPRESS_RESPONSE == 4);
  CHECK(OXEL_STATUS_OTHER_ERROR == 100);
  CHECK(OXEL_OPTION_ANY_NRC == 0x01);
  CHECK(OXEL_OPTION_WAIT_SUPPRESSED == 0x02);
  CHECK(OXEL_OPTION_EVENT_WAIT == 0x04);
  CHECK(OXEL_INVALID_HANDLE == 0xFFFFFFFFu);
  CHECK(OXEL_PARAM_SESSION == 0);
  CHECK(OXEL_PARAM_TRANSPORT == 1);
  CHECK(OXEL_PARAM_ADDRESS == 2);
}

/* Keeps the first frame it is given and refuses it, so that a request ends at
 * once with a send failure. */
struct Capture {
  unsigned calls;
  uint32_t count;
  _OXEL_FRAME frame;
};

static uint32_t RefuseTransmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  struct Capture* capture = (struct Capture*)ctx;
  if (capture->calls++ == 0) {
    capture->count = count;
    memcpy(&capture->frame, frames, sizeof capture->frame);
  }
  return 7;
}

static void CheckCalls(void) {
  const uint32_t first = OXEL_Init(1);
  const uint32_t second = OXEL_Init(0);
  uint32_t tester;
  _OXEL_RESPONSE response;
  _OXEL_RESPONSE untouched;
  _OXEL_REQUEST request;
  _OXEL_SESSION_PARAM session;
  _OXEL_TRANS_PARAM trans;
  struct Capture capture;
  static const uint8_t did[2] = {0xF1, 0x90};
  static const uint8_t zeros[75] = {0};

  /* Lowest free slots, in order. */
  CHECK(first == 0);
  CHECK(second == 1);

  /* Out-of-range handles and the empty type-1 instance refuse alone flow
   * control; the tester instance accepts it. */
  CHECK(OXEL_StartAloneFlowControl(100, 0x7E0, 0x7E8) == OXEL_STATUS_OTHER_ERROR);
  CHECK(OXEL_StartAloneFlowControl(OXEL_INVALID_HANDLE, 0x7E0, 0x7E8) == OXEL_STATUS_OTHER_ERROR);
  CHECK(OXEL_StartAloneFlowControl(first, 0x7E0, 0x7E8) == OXEL_STATUS_OTHER_ERROR);
  CHECK(OXEL_StartAloneFlowControl(second, 0x7E0, 0x7E8) == OXEL_STATUS_OK);
  OXEL_StopAloneFlowControl(second);

  memset(&request, 0, sizeof request);
  request.src = 0x7E0;
  request.dst = 0x7E8;
  request.sid = 0x22;
  request.data = did;
  request.data_len = sizeof did;

  /* A bad handle leaves the response record alone. */
  memset(&response, 0x5A, sizeof response);
  memcpy(&untouched, &response, sizeof response);
  OXEL_Request(100, &request, &response);
  OXEL_Request(OXEL_INVALID_HANDLE, &request, &response);
  CHECK(memcmp(&response, &untouched, sizeof response) == 0);

  /* A full exchange from C: the callback sees one single frame 03 22 F1 90
   * on the request's src and its failure ends the request. */
  memset(&session, 0, sizeof session);
  session.request_timeout = 1000;
  session.pending_timeout = 5000;
  memset(&trans, 0, sizeof trans);
  trans.max_frame_len = 8;
  trans.fill_byte = 0xCC;
  trans.fc_timeout = 1000;
  memset(&capture, 0, sizeof capture);
  OXEL_SetParam(second, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(second, OXEL_PARAM_TRANSPORT, &trans);
  OXEL_SetTransmitHandler(second, &capture, RefuseTransmit);
  OXEL_Request(second, &request, &response);
  CHECK(response.status == OXEL_STATUS_SEND_FAIL);
  CHECK(response.positive == 1);
  CHECK(capture.calls == 1);
  CHECK(capture.count == 1);
  CHECK(capture.frame.id == 0x7E0);
  CHECK(capture.frame.type == 0);
  CHECK(capture.frame.len == 4);
  CHECK(capture.frame.data[0] == 0x03 && capture.frame.data[1] == 0x22);
  CHECK(capture.frame.data[2] == 0xF1 && capture.frame.data[3] == 0x90);
  CHECK(memcmp(capture.frame.data + 4, zeros, 60) == 0);
  CHECK(capture.frame.reserved1 == 0);
  CHECK(memcmp(capture.frame.reserved2, zeros, 4) == 0);

  /* Released slots are free again and handles to them do nothing. */
  OXEL_Release(first);
  OXEL_Release(first);
  CHECK(OXEL_StartAloneFlowControl(first, 0x7E0, 0x7E8) == OXEL_STATUS_OTHER_ERROR);
  tester = OXEL_Init(0);
  CHECK(tester == 0);
  OXEL_Release(tester);
  OXEL_Release(second);
  CHECK(OXEL_StartAloneFlowControl(second, 0x7E0, 0x7E8) == OXEL_STATUS_OTHER_ERROR);
}

int main(void) {
  CheckLayout();
  CheckConstants();
  CheckCalls();
  if (failures) {
    printf("%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
