/* SPDX-License-Identifier: MIT */
/*
 * A C interface over the simulated ECU (simecu::SimEcu with its UdsServer),
 * built as the shared library libsimecu_c.so.1, so that programs in other
 * languages (the Python package's oxel.sim) can serve it on a bus of their
 * own and host tests in C can run against it; installed beside oxel.h.
 * Frames go in with SIMECU_OnFrames; the ECU's frames come out through
 * the sink callback, from a thread of the ECU.
 *
 * Every function is safe to call with a null handle (it does nothing and
 * returns a failure value where it returns one) and lets no exception out.
 */
#ifndef SIMECU_CAPI_H
#define SIMECU_CAPI_H

#include <stdint.h>

#include "oxel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIMECU_API __attribute__((visibility("default")))

typedef struct SIMECU SIMECU;             /* one simulated ECU */
typedef struct SIMECU_REPLY SIMECU_REPLY; /* the answers a service builds */

/** Called for every frame the ECU sends, from the ECU's thread (or from the
 * thread in SIMECU_OnFrames when the ECU runs inline). The frame is valid
 * during the call only. */
typedef void (*SIMECU_SINK)(void* ctx, const _OXEL_FRAME* frame);

/** A service that answers one reassembled request. Add the answers, in
 * order, with SIMECU_ReplyAdd; return 0 to send them (none: no answer), or
 * non-zero to let the built-in UDS server answer instead. Called from the
 * ECU's thread with none of its locks held. */
typedef uint32_t (*SIMECU_SERVICE)(void* ctx, const uint8_t* request, uint32_t len,
                                   SIMECU_REPLY* reply);

/** threaded non-zero: the ECU works on a thread of its own with real timers
 * (what a bus needs); 0: all work happens inside SIMECU_OnFrames. */
SIMECU_API SIMECU* SIMECU_Create(uint32_t threaded);
/** Returns once every call inside the ECU, sink calls included, has left. */
SIMECU_API void SIMECU_Destroy(SIMECU* ecu);

/** A null sink drops the ECU's frames. */
SIMECU_API void SIMECU_SetSink(SIMECU* ecu, void* ctx, SIMECU_SINK sink);
/** A null service brings the built-in UDS server back. */
SIMECU_API void SIMECU_SetService(SIMECU* ecu, void* ctx, SIMECU_SERVICE service);
/** Appends one answer message; returns 0, or 1 for a null reply. */
SIMECU_API uint32_t SIMECU_ReplyAdd(SIMECU_REPLY* reply, const uint8_t* data, uint32_t len);

/** Frames from the tester's side of the bus; returns 0 (they were taken). */
SIMECU_API uint32_t SIMECU_OnFrames(SIMECU* ecu, const _OXEL_FRAME* frames, uint32_t count);
/** Sends a message through the ECU's ISO-TP side like an answer. */
SIMECU_API void SIMECU_SendMessage(SIMECU* ecu, const uint8_t* data, uint32_t len);

/*
 * Settings by name: the fields of simecu::IsoTpConfig and simecu::Faults
 * (requestId, responseId, functionalId, frameType, maxFrameLen, padding,
 * fillByte, escapeFirstFrameAlways, blockSize, stMin, waitFrames,
 * waitIntervalMs, flowStatus, sendFlowControl, isoStrict, strict, s3Ms,
 * addressing, targetAddress, sourceAddress, addressExtension,
 * functionalAddress, responseDelayMs, pendingCount,
 * pendingIntervalMs, silent, seed, cfDelayMs, stopAfterFrames), the server's
 * maxBlockLength and (read only) session; the probabilities dropProbability,
 * duplicateProbability, reorderProbability and corruptProbability are reals.
 * Setting a fault restarts the fault generator (simecu::SimEcu::SetFaults).
 * Ranges: identifiers 0 to 0x1FFFFFFF (functionalId also -1: none);
 * frameType 0 or 1; maxFrameLen 8, 12, 16, 20, 24, 32, 48 or 64; padding 0
 * to 2; flowStatus 0 to 15; flags 0 or 1; addressing 0 normal, 1 extended,
 * 2 mixed (OXEL_ADDRESSING_*); functionalAddress 0 to 255 or -1 (the ECU's
 * own sourceAddress); the other fields the range of
 * their type (bytes 0 to 255, counts and milliseconds 0 to 2^32 - 1,
 * maxBlockLength 0 to 65535, what the two bytes of the answers to 34 and 35
 * hold).
 * Results: 0 done, -1 unknown name, -2 value out of range, -3 read only.
 */
SIMECU_API int32_t SIMECU_SetInt(SIMECU* ecu, const char* name, int64_t value);
SIMECU_API int32_t SIMECU_GetInt(SIMECU* ecu, const char* name, int64_t* value);
SIMECU_API int32_t SIMECU_SetReal(SIMECU* ecu, const char* name, double value);
/** Indices of the frames the ECU sends that are dropped, counted from now. */
SIMECU_API void SIMECU_SetDropFrames(SIMECU* ecu, const uint32_t* indices, uint32_t count);

/*
 * Planted faults: small named deviations from ISO 15765-2 and ISO 14229 that
 * a real ECU's stack could have (the table in simecu/README.md), for a bench
 * to catch. names: comma-separated ("accept-wrong-sn,slow-p2"); "" plants
 * none. The set replaces the one planted before; the other fault settings
 * stay. Results: 0 done, -1 an unknown name or a null pointer (nothing
 * changes).
 */
SIMECU_API int32_t SIMECU_SetPlantedFaults(SIMECU* ecu, const char* names);
/** Copies up to cap bytes of the planted faults' names, comma-separated and
 * without a terminating NUL, to buf (which may be null when cap is 0);
 * returns the names' full length. */
SIMECU_API uint32_t SIMECU_GetPlantedFaults(SIMECU* ecu, char* buf, uint32_t cap);
/** The name of planted fault index (0, 1, ...); null past the last one. */
SIMECU_API const char* SIMECU_PlantedFaultName(uint32_t index);

/** Every request of sid answered 7F sid nrc; nrc 0 ends that. */
SIMECU_API void SIMECU_SetForcedNrc(SIMECU* ecu, uint8_t sid, uint8_t nrc);
SIMECU_API void SIMECU_SetDid(SIMECU* ecu, uint16_t did, const uint8_t* data, uint32_t len);
/** Copies up to cap bytes; returns the identifier's length, -1 when unknown. */
SIMECU_API int64_t SIMECU_GetDid(SIMECU* ecu, uint16_t did, uint8_t* buf, uint32_t cap);
/** Copies up to cap bytes of the last download; returns its length. */
SIMECU_API uint64_t SIMECU_Downloaded(SIMECU* ecu, uint8_t* buf, uint64_t cap);
/*
 * The DTC memory of the built-in server: what ReadDTCInformation (0x19,
 * sub-functions 01, 02, 04, 06 and 0A) reports and ClearDiagnosticInformation
 * (0x14) clears; three DTCs after power-on and SIMECU_ResetServer (the table
 * is in simecu/README.md). code is the DTC's three bytes as they go on the
 * bus (0x012345 is P0123-45); status its statusOfDTC byte (bit 0 testFailed
 * ... bit 7 warningIndicatorRequested).
 * Results: 0 done, -1 no DTC with that code, -2 a value out of range (a code
 * above 0xFFFFFF, a snapshot record number 0xFF, an extended data record
 * number outside 0x01-0xEF, a null data pointer with a non-zero length).
 */
/** Adds the DTC with no records, or sets the status of the one there (its
 * records kept). */
SIMECU_API int32_t SIMECU_SetDtc(SIMECU* ecu, uint32_t code, uint8_t status);
/** Forgets one DTC, records and all. */
SIMECU_API int32_t SIMECU_RemoveDtc(SIMECU* ecu, uint32_t code);
/** Forgets every DTC: 19 reports none, 14 FFFFFF still succeeds. */
SIMECU_API void SIMECU_RemoveAllDtcs(SIMECU* ecu);
SIMECU_API int32_t SIMECU_GetDtcStatus(SIMECU* ecu, uint32_t code, uint8_t* status);
/** Copies up to cap codes, in ascending order, to codes (may be null when
 * cap is 0); returns how many DTCs there are. */
SIMECU_API uint32_t SIMECU_ListDtcs(SIMECU* ecu, uint32_t* codes, uint32_t cap);
/** Sets the data of one identifier in a snapshot record of the DTC (0x19 04
 * answers the record as <record> <number of identifiers> then <DID> <data>
 * each): a new record or identifier is added after the others, a known
 * identifier's data replaced. */
SIMECU_API int32_t SIMECU_SetDtcSnapshot(SIMECU* ecu, uint32_t code, uint8_t record, uint16_t did,
                                         const uint8_t* data, uint32_t len);
/** Sets (adds or replaces) an extended data record of the DTC (0x19 06). */
SIMECU_API int32_t SIMECU_SetDtcExtended(SIMECU* ecu, uint32_t code, uint8_t record,
                                         const uint8_t* data, uint32_t len);
/** Copies up to cap bytes of an extended data record; returns its length,
 * -1 when the DTC or the record is not there. */
SIMECU_API int64_t SIMECU_GetDtcExtended(SIMECU* ecu, uint32_t code, uint8_t record, uint8_t* buf,
                                         uint32_t cap);

/** The server back to its power-on state. */
SIMECU_API void SIMECU_ResetServer(SIMECU* ecu);

/** Takes a snapshot of every reassembled request so far (tester presents
 * included) and returns how many it holds. */
SIMECU_API uint32_t SIMECU_SnapshotRequests(SIMECU* ecu);
/** Copies up to cap bytes of request index of the snapshot; returns its
 * length, -1 past the end. */
SIMECU_API int64_t SIMECU_SnapshotRequest(SIMECU* ecu, uint32_t index, uint8_t* buf, uint32_t cap);
/** 1 once n requests have been reassembled, 0 after timeout_ms. */
SIMECU_API uint32_t SIMECU_WaitForRequests(SIMECU* ecu, uint32_t n, uint32_t timeout_ms);
/** 1 once nothing is queued or scheduled to be sent, 0 after timeout_ms. */
SIMECU_API uint32_t SIMECU_WaitIdle(SIMECU* ecu, uint32_t timeout_ms);
/** Forgets the recordings. */
SIMECU_API void SIMECU_Clear(SIMECU* ecu);

#ifdef __cplusplus
}
#endif

#endif /* SIMECU_CAPI_H */
