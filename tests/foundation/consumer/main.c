/* SPDX-License-Identifier: MIT */
/* A minimal host: one tester instance whose bus never answers, so its request
 * ends with a timeout after 10 ms. */
#include <oxel.h>

#include <stdio.h>
#include <string.h>

/* Counts the frames the library sends and passes no reply back, so the request in main can only
   run into its timeout. main sets up the instance, sends one request, releases the instance, then
   judges the run by the response status and the counter shared through ctx, exiting with 0 or 1. */
static uint32_t SilentBus(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  unsigned* sent = (unsigned*)ctx;
  (void)frames;
  *sent += count;
  return 0;
}

int main(void) {
  _OXEL_SESSION_PARAM session;
  _OXEL_TRANS_PARAM trans;
  _OXEL_REQUEST request;
  _OXEL_RESPONSE response;
  unsigned sent = 0;
  static const uint8_t did[2] = {0xF1, 0x90};
  const uint32_t handle = OXEL_Init(0);

  if (handle == OXEL_INVALID_HANDLE) {
    printf("OXEL_Init failed\n");
    return 1;
  }

  memset(&session, 0, sizeof session);
  session.request_timeout = 10;
  session.pending_timeout = 10;
  memset(&trans, 0, sizeof trans);
  trans.max_frame_len = 8;
  trans.fill_byte = 0xCC;
  trans.fc_timeout = 1000;
  OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
  /* The library keeps a pointer to this local counter, so sent must outlive the handler's use. */
  OXEL_SetTransmitHandler(handle, &sent, SilentBus);

  memset(&request, 0, sizeof request);
  request.src = 0x7E0;
  request.dst = 0x7E8;
  request.sid = 0x22;
  request.data = did;
  /* One service byte plus these 2 data bytes make 3, which fit a single 8-byte frame; hence the
     check for sent == 1. */
  request.data_len = sizeof did;
  OXEL_Request(handle, &request, &response);
  OXEL_Release(handle);

  if (response.status != OXEL_STATUS_TIMEOUT || sent != 1) {
    printf("status %u after %u frame(s), expected a timeout after 1 frame\n",
           (unsigned)response.status, sent);
    return 1;
  }
  printf("request timed out as expected\n");
  return 0;
}
