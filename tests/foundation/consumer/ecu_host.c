/* SPDX-License-Identifier: MIT */
/* A host test in C against the simulated ECU, built from an installed prefix
 * only (oxel.h, simecu_capi.h and their libraries): the library's frames go
 * to the ECU, the ECU's frames come back through OXEL_OnReceive from its own
 * thread. A multi-frame answer, a segmented request read back, and a
 * negative answer, each checked byte for byte. */
#include <oxel.h>
#include <simecu_capi.h>

#include <stdio.h>
#include <string.h>

static uint32_t ToEcu(void* ecu, const _OXEL_FRAME* frames, uint32_t count) {
  return SIMECU_OnFrames((SIMECU*)ecu, frames, count);
}

static void FromEcu(void* handle, const _OXEL_FRAME* frame) {
  OXEL_OnReceive(*(const uint32_t*)handle, frame);
}

/* One request; 0 when its outcome is the one expected. */
static int Expect(uint32_t handle, const uint8_t* message, uint32_t len, uint8_t positive,
                  const uint8_t* answer, uint32_t answer_len, const char* what) {
  _OXEL_REQUEST request;
  _OXEL_RESPONSE response;
  memset(&request, 0, sizeof request);
  memset(&response, 0, sizeof response);
  request.src = 0x7E0;
  request.dst = 0x7E8;
  request.sid = message[0];
  request.data = message + 1;
  request.data_len = len - 1;
  OXEL_Request(handle, &request, &response);
  if (response.status != OXEL_STATUS_OK || response.positive != positive) {
    printf("%s: status %u, positive %u\n", what, (unsigned)response.status,
           (unsigned)response.positive);
    return 1;
  }
  if (positive ? response.data_len != answer_len || memcmp(response.data, answer, answer_len) != 0
               : response.neg_sid != answer[0] || response.nrc != answer[1]) {
    printf("%s: not the answer expected\n", what);
    return 1;
  }
  printf("%s: as expected\n", what);
  return 0;
}

int main(void) {
  static const uint8_t read_vin[] = {0x22, 0xF1, 0x90};
  static const uint8_t vin[] = {0xF1, 0x90, 'O', 'X', 'E', 'L', 'S', 'I', 'M', 'E',
                                'C',  'U',  '0', '0', '0', '0', '0', '0', '1'};
  static const uint8_t unknown[] = {0x22, 0x12, 0x34};
  static const uint8_t out_of_range[] = {0x22, 0x31};
  uint8_t write[3 + 100], read[3], written[2 + 100];
  _OXEL_SESSION_PARAM session;
  _OXEL_TRANS_PARAM trans;
  SIMECU* ecu;
  uint32_t handle;
  unsigned i;
  int failures = 0;

  handle = OXEL_Init(0);
  if (handle == OXEL_INVALID_HANDLE) {
    printf("OXEL_Init: no free instance\n");
    return 1;
  }
  ecu = SIMECU_Create(1);
  if (ecu == NULL) {
    printf("SIMECU_Create failed\n");
    OXEL_Release(handle);
    return 1;
  }
  SIMECU_SetSink(ecu, &handle, FromEcu);

  memset(&session, 0, sizeof session);
  session.request_timeout = 2000;
  session.pending_timeout = 5000;
  session.options = OXEL_OPTION_EVENT_WAIT | OXEL_OPTION_ISO_STRICT;
  memset(&trans, 0, sizeof trans);
  trans.max_frame_len = 8;
  trans.fill_byte = 0xCC;
  trans.padding = 1;
  trans.fc_timeout = 1000;
  OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
  OXEL_SetTransmitHandler(handle, ecu, ToEcu);

  /* WriteDataByIdentifier 0123 with 100 bytes (first frame, consecutive
   * frames under the ECU's flow control), then read back (ours). */
  write[0] = 0x2E;
  write[1] = 0x01;
  write[2] = 0x23;
  written[0] = 0x01;
  written[1] = 0x23;
  for (i = 0; i < 100; ++i)
    write[3 + i] = written[2 + i] = (uint8_t)(i * 7 + 3);
  read[0] = 0x22;
  read[1] = 0x01;
  read[2] = 0x23;

  failures += Expect(handle, read_vin, sizeof read_vin, 1, vin, sizeof vin, "22 F1 90 (VIN)");
  failures += Expect(handle, write, sizeof write, 1, write + 1, 2, "2E 01 23, 100 bytes");
  failures += Expect(handle, read, sizeof read, 1, written, sizeof written, "22 01 23 read back");
  failures += Expect(handle, unknown, sizeof unknown, 0, out_of_range, 2, "22 12 34 (unknown)");

  /* The ECU first: its thread may still be pushing frames in. */
  SIMECU_Destroy(ecu);
  OXEL_Release(handle);
  if (failures != 0)
    return 1;
  printf("host test against the simulated ECU passed\n");
  return 0;
}
