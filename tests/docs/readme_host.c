/* SPDX-License-Identifier: MIT */
/* The bus of the README's host example (scripts/docs_check.py links the two):
 * my_can_write hands each frame to the simulated ECU, whose frames come back
 * through OXEL_OnReceive on handle 0, the first instance of the process. */
#include <oxel.h>
#include <simecu_capi.h>

#include <string.h>

void* my_bus;
int my_can_write(void* bus, uint32_t id, const uint8_t* data, uint8_t len, uint8_t type);

static void ToTester(void* ctx, const _OXEL_FRAME* frame) {
  (void)ctx;
  OXEL_OnReceive(0, frame);
}

__attribute__((constructor)) static void StartEcu(void) {
  my_bus = SIMECU_Create(1);
  SIMECU_SetSink((SIMECU*)my_bus, NULL, ToTester);
}

__attribute__((destructor)) static void StopEcu(void) {
  SIMECU_Destroy((SIMECU*)my_bus);
}

int my_can_write(void* bus, uint32_t id, const uint8_t* data, uint8_t len, uint8_t type) {
  _OXEL_FRAME frame;
  memset(&frame, 0, sizeof frame);
  frame.id = id;
  frame.type = type;
  frame.len = len;
  memcpy(frame.data, data, len);
  return (int)SIMECU_OnFrames((SIMECU*)bus, &frame, 1);
}
