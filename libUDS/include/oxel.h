/* SPDX-License-Identifier: MIT */
/*
 * liboxel: a UDS (ISO 14229) tester over ISO-TP (ISO 15765-2:2004 and :2016)
 * for CAN and CAN FD, driven entirely by the host.
 *
 * Architecture
 * ------------
 * The library never touches a CAN interface.
 *  - Transmit pipeline: every frame the library sends is handed to the host's
 *    transmit callback (OXEL_SetTransmitHandler), one protocol step per call.
 *  - Receive pipeline: the host pushes every received frame in with
 *    OXEL_OnReceive. The call filters, copies and queues the frame and
 *    returns at once; ISO-TP reassembly and this side's flow control frames
 *    run on a dispatch thread of the library.
 *  - Requests: OXEL_Request sends one request and blocks its caller until a
 *    response, a timeout, a send failure, a suppressed response or a cancel
 *    (OXEL_Stop from another thread). The outcome is in an OXEL response
 *    record; no function returns it.
 *
 * Instances
 * ---------
 * Up to 100 instances at once, addressed by a handle 0 to 99. Every function
 * that takes a handle does nothing (and writes no log line) for a handle
 * above 99 or a free slot.
 *
 * Memory model
 * ------------
 * Records the host passes in are copied during the call (frames, parameter
 * records, the tester-present settings) or read only during the call (the
 * request). Frames passed to the transmit callback belong to the library and
 * are freed when the callback returns. The data of a positive response
 * belong to the instance and stay valid until the next OXEL_Request on that
 * instance or its OXEL_Release. With two threads calling OXEL_Request on one
 * handle, each thread's response data are freed by the other thread's next
 * request: copy them before another request on that handle can begin.
 * An instance keeps the storage of messages up to 64 KiB for the next one;
 * after a longer message it gives that storage back (the reassembly buffer
 * when the message is complete, the response data at the next request).
 *
 * Threads
 * -------
 * The exported functions may be called from any host thread, also at the
 * same time on the same handle:
 *  - OXEL_Init and OXEL_Release may overlap each other and any other call;
 *  - OXEL_Release may overlap other calls on the handle it releases and the
 *    instance's own threads (see OXEL_Release for what those calls then
 *    do). Advice: end a running OXEL_Request with OXEL_Stop and let it
 *    return before releasing its handle;
 *  - OXEL_SetTesterPresent may be called for one handle from several
 *    threads at once: the calls take turns.
 * A second OXEL_Request, OXEL_SetParam or OXEL_SetTransmitHandler on the same
 * instance waits until a running request has ended. OXEL_Stop,
 * OXEL_OnReceive, OXEL_SetTesterPresent and the alone-flow-control functions
 * never wait for a running request.
 *
 * Log
 * ---
 * The library writes a plain-text trace to "/oxel.log" only when that file
 * already exists when the first OXEL_Init runs; it never creates it. The
 * file is emptied when it grows beyond 50,000,000 bytes.
 * Without the file, the first OXEL_Init of the process prints one line on
 * standard output, "[ERR] The log file open failed! ", and nothing more:
 * every C host shows it at its first run. To switch the log on, create the
 * file writable for the host before the first OXEL_Init (e.g. sudo touch
 * /oxel.log && sudo chmod 666 /oxel.log). A host that must keep its standard
 * output clean points descriptor 1 at /dev/null around its first OXEL_Init
 * (the Python package and oxeltool do so). If emptying the file at its size
 * limit fails, "[ERR] Clear the log file failed! " is printed the same way
 * and the log stays closed.
 *
 * The records below are packed (no padding), little-endian, with 8-byte
 * pointers; their sizes and offsets are checked at compile time.
 */
#ifndef OXEL_H
#define OXEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(OXEL_BUILDING_LIBRARY)
#define OXEL_API __attribute__((visibility("default")))
#else
#define OXEL_API
#endif

/* Status codes: the values of _OXEL_RESPONSE.status. 0 and 100 are also the
 * results of OXEL_StartAloneFlowControl. */
/** A response, positive or negative, was received. */
#define OXEL_STATUS_OK 0
/** No complete response within the time limit (request_timeout, or
 * pending_timeout after a response-pending answer; 1000 ms between
 * consecutive frames of a multi-frame response). */
#define OXEL_STATUS_TIMEOUT 1
/** The request, or this side's flow control frame of the response, could not
 * be sent (the transmit callback failed or none is installed, the peer's flow
 * control was missing or refused, or the transport parameters are invalid). */
#define OXEL_STATUS_SEND_FAIL 2
/** The exchange was ended by OXEL_Stop (or OXEL_Release). A stop that comes
 * before the request's first frame sends nothing and reports this code; one
 * that ends the sending of a multi-frame request after its first frame
 * reports OXEL_STATUS_SEND_FAIL instead (see OXEL_Stop). */
#define OXEL_STATUS_CANCEL 3
/** The request had sups set and no response is reported. */
#define OXEL_STATUS_SUPPRESS_RESPONSE 4
/** Failure of OXEL_StartAloneFlowControl; also reported by OXEL_Request when
 * the library could not run the exchange at all (out of memory). */
#define OXEL_STATUS_OTHER_ERROR 100
/** The word for each status code, the one source of them: the library's log,
 * oxeltool and the Python package print these. OXEL_STATUS_WORDS(X) expands
 * to X(code, "word") for each code above. */
#define OXEL_STATUS_WORDS(X)                                                                       \
  X(OXEL_STATUS_OK, "OK")                                                                          \
  X(OXEL_STATUS_TIMEOUT, "timeout")                                                                \
  X(OXEL_STATUS_SEND_FAIL, "send fail")                                                            \
  X(OXEL_STATUS_CANCEL, "cancel")                                                                  \
  X(OXEL_STATUS_SUPPRESS_RESPONSE, "suppress response")                                            \
  X(OXEL_STATUS_OTHER_ERROR, "other error")

/* Option bits of _OXEL_SESSION_PARAM.options. */
/** A negative response whose echoed service differs from the request's is
 * taken as the answer too. */
#define OXEL_OPTION_ANY_NRC 0x01
/** Wait for a response even when the request has sups set. */
#define OXEL_OPTION_WAIT_SUPPRESSED 0x02
/** Pick the answer up as soon as the receive side completes it instead of at
 * the next 1 ms poll; between events the request sleeps until its next time
 * limit (P2, P2*, the wait for a consecutive frame) without waking, so a
 * request waiting for an answer uses no CPU. Outcomes, timeouts, log lines
 * and cancel behave exactly as without it. */
#define OXEL_OPTION_EVENT_WAIT 0x04
/** Follow ISO 15765-2:2016 where a strict ECU expects it, instead of the
 * default behaviour older peers rely on: a single frame in a CAN frame longer
 * than 8 bytes always takes the escape form (00, length); a peer's STmin of
 * 0xF1 to 0xF9 means 100 to 900 microseconds (not 241 to 249 ms); a reserved
 * STmin (0x80 to 0xF0, 0xFA to 0xFF) is taken as 127 ms. tx_st_min (with
 * fixed_st_min) stays milliseconds. With or without it, the pause between two
 * consecutive frames is kept to the microsecond: it runs from the return of
 * the transmit callback that took one frame to the call that brings the next,
 * and is never shorter than asked.
 * One message at a time on one connection: a keep-alive request
 * (OXEL_SetTesterPresent) on the identifier on which a request is sending a
 * segmented message waits for that message's last frame and goes out right
 * after it, before the next segmented message on that identifier begins,
 * however closely the requests follow each other; its period continues from
 * there. A segmented request waits for one keep-alive frame at most, for the
 * length of its transmit call: the one already inside the callback when the
 * message begins, or else the one that came due while the previous
 * segmented message on that identifier held it back. It never waits for a
 * keep-alive that merely came due. So a keep-alive frame is late by up to
 * the length of the longest segmented request, flow control waits included,
 * also with segmented requests back to back: about 140 ms for a 4095-byte
 * block on classic CAN at 500 kbit/s (70 ms at 1 Mbit/s), 10 to 30 ms for a
 * 4095-byte block on CAN FD with a data phase of 8 to 2 Mbit/s, and about
 * 130 to 350 ms for a 65535-byte block there (benchmarks/RESULTS.md,
 * "Keep-alive delay"). OXEL_Stop and OXEL_Release end a request's wait for a keep-alive
 * frame at once; nothing of that request is sent. */
#define OXEL_OPTION_ISO_STRICT 0x08

/** OXEL_Init's result when all 100 slots are taken. */
#define OXEL_INVALID_HANDLE 0xFFFFFFFFu

/* Parameter types of OXEL_SetParam. */
#define OXEL_PARAM_SESSION 0    /**< record: _OXEL_SESSION_PARAM */
#define OXEL_PARAM_TRANSPORT 1  /**< record: _OXEL_TRANS_PARAM */
#define OXEL_PARAM_ADDRESS 2    /**< record: _OXEL_ADDRESS_PARAM */
#define OXEL_PARAM_ADDRESSING 3 /**< record: _OXEL_ADDRESSING_PARAM */

/* Values of _OXEL_ADDRESSING_PARAM.mode. */
/** The CAN identifier alone addresses: byte 0 of a frame is its protocol
 * control information (the default). */
#define OXEL_ADDRESSING_NORMAL 0
/** Extended addressing: byte 0 of every frame is the target address (N_TA),
 * the protocol control information follows. */
#define OXEL_ADDRESSING_EXTENDED 1
/** Mixed addressing: byte 0 of every frame is the address extension (N_AE),
 * the protocol control information follows. */
#define OXEL_ADDRESSING_MIXED 2

#pragma pack(push, 1)

/** One CAN or CAN FD frame; 75 bytes. An array of frames has a stride of
 * exactly 75 bytes. */
typedef struct _OXEL_FRAME {
  /** CAN identifier, as the plain number: 0 to 0x7FF for a standard (11-bit)
   * identifier, 0 to 0x1FFFFFFF for an extended (29-bit) one, without a flag
   * bit for the format. The library carries no format of its own: a frame it
   * sends has the request's src (or the keep-alive's src) exactly, and a
   * received frame is taken only when all 32 bits equal the request's dst.
   * So the host decides which identifiers go on the bus extended, and keeps
   * that choice the same both ways: e.g. every identifier above 0x7FF
   * extended (0x18DA10F1, 0x18DAF110), or one format for the whole bus (an
   * 11-bit 0x7E0 and a 29-bit 0x7E0 are different identifiers on the bus, but
   * the same number here). A host that keeps a format flag inside this field
   * (such as SocketCAN's bit 31) sets it in src and dst alike, or strips it
   * from received frames before OXEL_OnReceive. */
  uint32_t id;
  /** Frame type byte. Transmit: 1 when the transport parameter frame_type is
   * 1, else 0. Receive: a frame is taken only when this byte equals
   * frame_type exactly. */
  uint8_t type;
  /** Written as 0; not read. */
  uint8_t reserved1;
  /** Number of valid bytes in data, 0 to 64. A received frame with a larger
   * value is refused. */
  uint8_t len;
  /** Payload; in frames the library builds the bytes beyond len are 0. */
  uint8_t data[64];
  /** Written as 0; not read. */
  uint8_t reserved2[4];
} _OXEL_FRAME;

/** One diagnostic request; 24 bytes; read only during OXEL_Request. The
 * request message is sid followed by data_len bytes at data (sid alone when
 * data is null), sent unchanged. */
typedef struct _OXEL_REQUEST {
  /** CAN identifier on which the request, and this side's flow control
   * frames of the exchange, are sent. */
  uint32_t src;
  /** CAN identifier of the frames accepted as the response. */
  uint32_t dst;
  /** Non-zero: no positive response is expected. Sets no bit in the message:
   * a sub-function's suppress bit is the host's to set in data. */
  uint8_t sups;
  /** Service identifier, the first byte of the request message. */
  uint8_t sid;
  /** Not read. */
  uint8_t reserved[2];
  /** The bytes that follow sid; may be null. Must stay valid during the
   * call. */
  const uint8_t* data;
  /** Number of bytes at data; ignored when data is null. */
  uint32_t data_len;
} _OXEL_REQUEST;

/** The outcome of one request; 19 bytes; written during OXEL_Request. At the
 * start of an exchange all bytes are set to 0 and positive to 1. */
typedef struct _OXEL_RESPONSE {
  /** Status code, OXEL_STATUS_*. */
  uint8_t status;
  /** 0 when the exchange ended with a negative response; 1 in every other
   * case, including timeouts, send failures, cancels and suppression. */
  uint8_t positive;
  /** Positive response: the request's sid + 0x40; negative: 0x7F; else 0. */
  uint8_t response_sid;
  __extension__ union {
    /** Positive response only: the bytes after response_sid, or null when
     * there are none. Points into a buffer of the instance, valid until the
     * next OXEL_Request on the instance (from any thread) or its
     * OXEL_Release. */
    const uint8_t* data;
    __extension__ struct {
      /** Negative response only: the service echoed by the server. */
      uint8_t neg_sid;
      /** Negative response only: the negative response code. */
      uint8_t nrc;
    };
  };
  /** Positive response only: number of bytes at data. */
  uint32_t data_len;
  /** Always 0. */
  uint8_t reserved[4];
} _OXEL_RESPONSE;

/** Settings of the tester-present keep-alive; 11 bytes; copied by
 * OXEL_SetTesterPresent when it starts the keep-alive. */
typedef struct _OXEL_TESTER_PRESENT_PARAM {
  /** CAN identifier on which the keep-alive requests are sent. */
  uint32_t src;
  /** Pause after each keep-alive request, in milliseconds (0 to 65535; 0
   * sends back to back). */
  uint16_t period_ms;
  /** Non-zero: the request is 3E 80 (suppress positive response); 0: 3E 00. */
  uint8_t sups;
  /** Copied, not read. */
  uint8_t reserved[4];
} _OXEL_TESTER_PRESENT_PARAM;

/** Parameter type 0: timing and options of the request exchange; 12 bytes. */
typedef struct _OXEL_SESSION_PARAM {
  /** P2: milliseconds to wait for the response after the request has been
   * sent (0 to 65535). 0 means no wait at all, not a default: the request
   * times out at its first look after a whole millisecond, unless the answer
   * is complete by then (a peer answering inside the transmit callback).
   * P2, P2* and the 1000 ms between consecutive frames of the response run
   * on the system clock (the wall clock, which also stamps received frames),
   * not on a steady one: a step of the wall clock during the wait
   * (settimeofday, a time server's jump) moves the timeout with it, earlier
   * for a step forward, later for a step back. The pauses of the sender and
   * the keep-alive, and fc_timeout, run on the steady clock. */
  uint16_t request_timeout;
  /** P2*: milliseconds that replace the running limit, with the clock
   * restarted, at every response-pending answer (NRC 0x78) for the
   * request's service (0 to 65535). 0 means no wait either: the request times
   * out right after the first response-pending answer. */
  uint16_t pending_timeout;
  /** OXEL_OPTION_* bits; other bits have no meaning. */
  uint8_t options;
  /** Stored, never read. */
  uint8_t reserved[7];
} _OXEL_SESSION_PARAM;

/** Parameter type 1: the ISO 15765-2 parameters of both directions; 16 bytes.
 * Sending fails (without touching the bus) unless version is 0 or 1 and
 * max_frame_len is 8, 12, 16, 20, 24, 32, 48 or 64, and 8 with version 0. */
typedef struct _OXEL_TRANS_PARAM {
  /** Edition used when sending: 0 ISO 15765-2:2004; 1 ISO 15765-2:2016 (CAN
   * FD lengths, escape forms of single and first frames). Reception accepts
   * both forms whatever this says. */
  uint8_t version;
  /** TX_DL: data bytes per CAN frame, 8 for classic CAN, up to 64 for CAN
   * FD. Single, first and flow control frames take it from the parameters
   * in force when they are encoded (so a keep-alive request is always one
   * frame); consecutive frames from the next type-2 call (every request
   * makes one, so within a request both agree). */
  uint8_t max_frame_len;
  /** STmin this side writes into its flow control frames (ISO encoding). */
  uint8_t st_min;
  /** Block size this side writes into its flow control frames and the
   * number of consecutive frames it accepts per block; 0: one flow control
   * frame per message. */
  uint8_t block_size;
  /** Value of every padding byte in sent frames. */
  uint8_t fill_byte;
  /** 1: sent frames carry type 1 and only received frames of type 1 are
   * taken; otherwise frames carry type 0 and only received frames whose type
   * equals this byte are taken. Takes effect at the next type-2 call (every
   * request makes one; alone flow control and the keep-alive when they
   * start). Until then received frames are checked against the old value,
   * and every frame of the request transport carries the old type: requests,
   * their flow control frames and those of alone flow control, so one
   * connection never mixes types. The keep-alive's requests, on their own
   * transport that receives nothing, each carry the type of the parameters
   * they are encoded with, as for max_frame_len: a change reaches the next
   * keep-alive request whole (one frame of the new length and type). */
  uint8_t frame_type;
  /** Non-zero: keep tx_st_min between sent consecutive frames and ignore the
   * peer's STmin; 0: keep the STmin of the peer's last flow control frame. */
  uint8_t fixed_st_min;
  /** Milliseconds between sent consecutive frames when fixed_st_min is
   * non-zero (every value 1 to 255 is taken as milliseconds, with
   * OXEL_OPTION_ISO_STRICT too). */
  uint8_t tx_st_min;
  /** Milliseconds to wait for the peer's flow control frame, after the first
   * frame, after each block and after each WAIT; 0 means 1000, 1 to 19 mean
   * 20, above 10000 means 10000. Unlike request_timeout and pending_timeout,
   * whose 0 is no wait, 0 here is the default of 1000 ms. */
  uint16_t fc_timeout;
  /** Length of sent single and consecutive frames: 0 the shortest valid
   * frame, 1 at least 8 bytes, 2 always max_frame_len bytes; other values
   * as 0. */
  uint8_t padding;
  /** Stored, never read. */
  uint8_t reserved[5];
} _OXEL_TRANS_PARAM;

/** Parameter type 2: the CAN identifiers; 12 bytes, read and written back.
 * Every request sets them itself from its own src and dst. */
typedef struct _OXEL_ADDRESS_PARAM {
  /** CAN identifier on which the transport sends. */
  uint32_t src;
  /** CAN identifier of the frames the transport accepts. */
  uint32_t dst;
  /** Output: overwritten with the stored _OXEL_TRANS_PARAM.frame_type. */
  uint8_t frame_type;
  /** Output: overwritten with the stored _OXEL_TRANS_PARAM.max_frame_len. */
  uint8_t max_frame_len;
  /** Copied, never read. */
  uint8_t reserved[2];
} _OXEL_ADDRESS_PARAM;

/** Parameter type 3: extended or mixed addressing; 8 bytes; copied.
 *
 * Vehicles whose gateway routes by the first data byte address each ECU
 * through it: extended addressing puts the target address there (one tester
 * identifier such as 0x6F1 for every ECU behind the gateway, the answers
 * carrying the tester's address), mixed addressing an address extension (on
 * 11-bit identifiers, or on the 29-bit identifiers 0x18CE<TA><SA> the host
 * builds and passes as src and dst as usual). Until the first type-3 call,
 * and with mode OXEL_ADDRESSING_NORMAL, every frame, record and behaviour is
 * exactly as without this record.
 *
 * With OXEL_ADDRESSING_EXTENDED or OXEL_ADDRESSING_MIXED:
 *  - every frame the instance sends carries the address byte first and its
 *    protocol control information from byte 1: single, first and
 *    consecutive frames of requests, this side's flow control frames (also
 *    under alone flow control) and the keep-alive's frames;
 *  - a received frame is taken only when its byte 0 is the expected address
 *    byte; any other frame (one of no bytes included) is refused like a frame
 *    on another identifier, before any protocol work;
 *  - the address byte counts in every length rule: a single frame holds up
 *    to 6 bytes in the short form (byte 0 address, byte 1 length), so on
 *    classic CAN a message of 7 bytes or more is segmented, and up to
 *    max_frame_len - 3 bytes on CAN FD in the escape form (address, 00,
 *    length; 61 in a frame of 64); a first frame carries max_frame_len - 3
 *    message bytes with the 12-bit length (5 on classic CAN) and
 *    max_frame_len - 7 with the 32-bit length (1 on classic CAN); a
 *    consecutive frame max_frame_len - 2; this side's flow control frames
 *    are the address and 3 bytes, padded with fill_byte to 8 bytes as
 *    without addressing; padding and the CAN FD length rule count the
 *    address byte, and so does OXEL_OPTION_ISO_STRICT: a single frame whose
 *    frame, address included, is longer than 8 bytes takes the escape form.
 *
 * Given to both transports of the instance; waits for a running request
 * like every OXEL_SetParam. Sent frames take it from the next message (a
 * request, the first frame answered with flow control) and the next
 * keep-alive frame; received frames are checked against it from the call
 * on. A record whose mode is another value is refused (an error line in the
 * log) and the setting in force stays.
 *
 * A functional request in extended addressing carries the functional target
 * address: set target_address to it (type 3) before that request, and back
 * to the ECU's address after it. The keep-alive has an address byte of its
 * own (tester_present_address), so that it may run beside requests to
 * another ECU behind the same tester identifier. */
typedef struct _OXEL_ADDRESSING_PARAM {
  /** OXEL_ADDRESSING_NORMAL, _EXTENDED or _MIXED; another value: the record
   * is refused. */
  uint8_t mode;
  /** Extended: byte 0 of every frame this side sends on the request
   * connection (requests, its flow control frames): the ECU's address, or
   * the functional target address for a functional request. */
  uint8_t target_address;
  /** Extended: byte 0 a received frame must carry to be taken (this
   * tester's address). */
  uint8_t source_address;
  /** Mixed: the address extension, byte 0 of the frames in both directions
   * (sent and received). */
  uint8_t address_extension;
  /** Extended: byte 0 of the keep-alive's frames (its target address);
   * mixed: its address extension. */
  uint8_t tester_present_address;
  /** Copied, not read. */
  uint8_t reserved[3];
} _OXEL_ADDRESSING_PARAM;

#pragma pack(pop)

/**
 * The host's transmit callback.
 *
 * @param ctx    the value given to OXEL_SetTransmitHandler, unchanged.
 * @param frames array of count frames, 75 bytes apart, to be put on the bus
 *               in array order. Owned by the library and freed when the
 *               callback returns: the host MUST copy what it keeps and MUST
 *               NOT keep the pointer.
 * @param count  number of frames, at least 1. One call carries one protocol
 *               step: a single, first or flow control frame (count 1), or a
 *               batch of consecutive frames (count up to 1000).
 * @return 0 when all frames were accepted; any other value is a failure (the
 *         request then ends with OXEL_STATUS_SEND_FAIL, the keep-alive
 *         stops). The value itself reaches no field of the response, which
 *         says OXEL_STATUS_SEND_FAIL whatever it was (the log line of the
 *         send says "failed"): a host that needs the reason keeps it in its
 *         own context (ctx).
 *
 * Called from several library threads, possibly at the same time: the thread
 * in OXEL_Request, the multi-frame sender, the receive dispatch thread (flow
 * control frames) and the keep-alive thread. It MUST accept concurrent calls.
 * It MAY call OXEL_OnReceive (a simulated peer answering at once) and
 * OXEL_Stop. It MUST NOT call OXEL_Request, OXEL_SetParam or
 * OXEL_SetTransmitHandler of the same instance: they wait for the request
 * the callback may be part of. OXEL_Release of the same instance from the
 * callback is refused (an error line in the log, the instance stays): it
 * would have to wait for the very thread it runs on. OXEL_SetTesterPresent
 * from the keep-alive's own call may stop the keep-alive (it ends when the
 * callback returns) but not restart it (refused and logged).
 */
typedef uint32_t (*OXEL_TRANSMIT_HANDLER)(void* ctx, const _OXEL_FRAME* frames, uint32_t count);

/**
 * Creates an instance. type 0 is a tester with a request transport and a
 * keep-alive transport; any other type creates an empty instance that holds
 * its slot and does nothing. The first call opens the log "/oxel.log" when
 * that file exists. Safe beside OXEL_Release and any other call.
 * @return the handle 0 to 99 (lowest free slot), or OXEL_INVALID_HANDLE.
 */
OXEL_API uint32_t OXEL_Init(uint32_t type);

/**
 * Releases an instance: stops the keep-alive, then frees the transports and
 * joins their threads. The handle is free for OXEL_Init afterwards. Advice:
 * end a request on the instance first (OXEL_Stop) and let it return.
 *
 * Safe against every other call on the same handle from other threads, and
 * against the instance's own threads still running the transmit callback:
 * the handle is freed at once, so calls arriving from then on do nothing, as
 * for a free handle; a running OXEL_Request ends at once as OXEL_Stop would
 * end it (OXEL_STATUS_CANCEL, or OXEL_STATUS_SEND_FAIL while sending), and
 * one still waiting to start ends with OXEL_STATUS_CANCEL; the release then
 * waits until every call that had reached the instance has returned, and
 * stops and joins every thread of the instance (keep-alive, receive
 * dispatch, sender) before it destroys it. It therefore waits for a
 * transmit callback that is running. A second OXEL_Release of the handle
 * meanwhile does nothing.
 * Called from inside the instance's own transmit callback it is refused (see
 * OXEL_TRANSMIT_HANDLER).
 */
OXEL_API void OXEL_Release(uint32_t handle);

/**
 * Performs one request and blocks until a response, a timeout, a send
 * failure, a suppressed response or a cancel. The outcome is written to
 * *response (status, positive, response_sid, data/data_len or neg_sid/nrc).
 * Response-pending answers (NRC 0x78) only extend the wait. Set the session
 * and transport parameters (OXEL_SetParam types 0 and 1) and a transmit
 * handler first: a new instance holds every parameter at 0, so a request
 * before any OXEL_SetParam of type 1 has no valid max_frame_len and ends
 * with OXEL_STATUS_SEND_FAIL without a frame reaching the transmit callback,
 * and one before type 0 waits with P2 0 (no wait). Does nothing when request
 * or response is null.
 * Only a message that began after the request began can be its answer, in
 * both wait modes: a message whose last frame came before the request
 * began (received during alone flow control, or queued behind an earlier
 * answer) is dropped, and so is one whose first frame came before it, even
 * when its last frames arrive during the request (the rest of the answer to
 * a request that was stopped or timed out).
 */
OXEL_API void OXEL_Request(uint32_t handle, const _OXEL_REQUEST* request, _OXEL_RESPONSE* response);

/**
 * Cancels a request running on the instance from another thread: it ends
 * within about a millisecond, wherever it waits (for a flow control frame,
 * a keep-alive frame under OXEL_OPTION_ISO_STRICT, the receive thread, its
 * answer). A stop before the request's first frame sends nothing and ends
 * it with OXEL_STATUS_CANCEL; a multi-frame request stopped after its first
 * frame ends with OXEL_STATUS_SEND_FAIL (OXEL_STATUS_CANCEL when the peer's
 * last flow control frame said wait), and one waiting for its answer with
 * OXEL_STATUS_CANCEL. Without a running request it has no effect on the next
 * one. Never waits for the request.
 */
OXEL_API void OXEL_Stop(uint32_t handle);

/**
 * Installs the transmit callback and its context for both transports of the
 * instance. A null handler makes every later send fail. Waits for a running
 * request to end.
 */
OXEL_API void OXEL_SetTransmitHandler(uint32_t handle, void* ctx, OXEL_TRANSMIT_HANDLER handler);

/**
 * Pushes one received frame in. The library copies the 75 bytes during the
 * call, so the host's record may be reused at once. Frames are taken only
 * during a request or while alone flow control is on, and only when their id
 * is the expected response identifier, their type byte equals frame_type
 * and, with extended or mixed addressing (_OXEL_ADDRESSING_PARAM), their
 * byte 0 is the expected address byte; all others are dropped. Does a short, fixed amount of work
 * and never waits for a request. Does nothing when frame is null.
 */
OXEL_API void OXEL_OnReceive(uint32_t handle, const _OXEL_FRAME* frame);

/**
 * Sets a parameter record: type 0 _OXEL_SESSION_PARAM, 1 _OXEL_TRANS_PARAM,
 * 2 _OXEL_ADDRESS_PARAM (whose frame_type and max_frame_len bytes are
 * written back), 3 _OXEL_ADDRESSING_PARAM. param MUST point to a record of
 * that type's size. Other types are ignored. Does nothing when param is null. Waits for a running
 * request to end.
 */
OXEL_API void OXEL_SetParam(uint32_t handle, uint8_t type, void* param);

/**
 * Starts (enable non-zero; a running keep-alive is restarted with the new
 * settings) or stops (enable 0) the periodic tester-present request 3E 00 or
 * 3E 80 on its own thread and its own transport, in parallel with requests.
 * Calls for one handle from several threads take turns; the last one wins.
 * The first request goes out at once; a failed send ends the keep-alive
 * silently. Stopping returns without waiting out the pause. Does nothing
 * when enable is non-zero and param is null.
 * Without OXEL_OPTION_ISO_STRICT the keep-alive is independent of requests:
 * on the request's own identifier (param->src equal to the request's src)
 * a keep-alive frame CAN land between the frames of a segmented request,
 * and an ISO 15765-2 receiver then ends that reception and loses the
 * message. Set OXEL_OPTION_ISO_STRICT (the keep-alive then waits for the
 * message's end), or send the keep-alive on a functional identifier (e.g.
 * 0x7DF), which does not disturb a physical reception.
 */
OXEL_API void OXEL_SetTesterPresent(uint32_t handle, uint8_t enable,
                                    const _OXEL_TESTER_PRESENT_PARAM* param);

/**
 * Alone flow control: while no request runs, answer the first frames the
 * peer sends on dst with flow control frames on src (the completed messages
 * are discarded). Requests change the identifiers to their own and leave
 * them so. Called while a request runs, it does not change that request's
 * identifiers nor its flow control: it acts when the request ends (a log
 * line says it waits) and still returns OXEL_STATUS_OK; an
 * OXEL_StopAloneFlowControl before that end cancels it.
 * @return OXEL_STATUS_OK, or OXEL_STATUS_OTHER_ERROR for an invalid handle or
 *         an instance without transports.
 */
OXEL_API uint32_t OXEL_StartAloneFlowControl(uint32_t handle, uint32_t src, uint32_t dst);

/** Ends alone flow control, also one that waits for a running request to
 * end; a running request is not touched. */
OXEL_API void OXEL_StopAloneFlowControl(uint32_t handle);

/* Layout checks: the host relies on these byte for byte. */
#if defined(__cplusplus)
#define OXEL_LAYOUT_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OXEL_LAYOUT_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define OXEL_LAYOUT_ASSERT(cond, name) typedef char oxel_layout_assert_##name[(cond) ? 1 : -1]
#endif

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_FRAME) == 75, frame_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, id) == 0, frame_id);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, type) == 4, frame_type);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, reserved1) == 5, frame_reserved1);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, len) == 6, frame_len);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, data) == 7, frame_data);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_FRAME, reserved2) == 71, frame_reserved2);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_REQUEST) == 24, request_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, src) == 0, request_src);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, dst) == 4, request_dst);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, sups) == 8, request_sups);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, sid) == 9, request_sid);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, reserved) == 10, request_reserved);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, data) == 12, request_data);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_REQUEST, data_len) == 20, request_data_len);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_RESPONSE) == 19, response_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, status) == 0, response_status);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, positive) == 1, response_positive);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, response_sid) == 2, response_response_sid);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, data) == 3, response_data);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, neg_sid) == 3, response_neg_sid);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, nrc) == 4, response_nrc);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, data_len) == 11, response_data_len);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_RESPONSE, reserved) == 15, response_reserved);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_TESTER_PRESENT_PARAM) == 11, tp_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TESTER_PRESENT_PARAM, src) == 0, tp_src);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TESTER_PRESENT_PARAM, period_ms) == 4, tp_period_ms);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TESTER_PRESENT_PARAM, sups) == 6, tp_sups);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TESTER_PRESENT_PARAM, reserved) == 7, tp_reserved);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_SESSION_PARAM) == 12, session_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_SESSION_PARAM, request_timeout) == 0, session_request_timeout);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_SESSION_PARAM, pending_timeout) == 2, session_pending_timeout);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_SESSION_PARAM, options) == 4, session_options);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_SESSION_PARAM, reserved) == 5, session_reserved);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_TRANS_PARAM) == 16, trans_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, version) == 0, trans_version);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, max_frame_len) == 1, trans_max_frame_len);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, st_min) == 2, trans_st_min);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, block_size) == 3, trans_block_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, fill_byte) == 4, trans_fill_byte);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, frame_type) == 5, trans_frame_type);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, fixed_st_min) == 6, trans_fixed_st_min);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, tx_st_min) == 7, trans_tx_st_min);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, fc_timeout) == 8, trans_fc_timeout);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, padding) == 10, trans_padding);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_TRANS_PARAM, reserved) == 11, trans_reserved);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_ADDRESS_PARAM) == 12, address_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESS_PARAM, src) == 0, address_src);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESS_PARAM, dst) == 4, address_dst);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESS_PARAM, frame_type) == 8, address_frame_type);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESS_PARAM, max_frame_len) == 9, address_max_frame_len);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESS_PARAM, reserved) == 10, address_reserved);

OXEL_LAYOUT_ASSERT(sizeof(_OXEL_ADDRESSING_PARAM) == 8, addressing_size);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, mode) == 0, addressing_mode);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, target_address) == 1, addressing_target);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, source_address) == 2, addressing_source);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, address_extension) == 3, addressing_extension);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, tester_present_address) == 4,
                   addressing_tester_present);
OXEL_LAYOUT_ASSERT(offsetof(_OXEL_ADDRESSING_PARAM, reserved) == 5, addressing_reserved);

#ifdef __cplusplus
}
#endif

#endif /* OXEL_H */
