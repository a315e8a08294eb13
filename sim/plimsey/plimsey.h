/* libplimsey-sx1262.so: an emulated SX1262 on a simulated ether.
 * A process opens its station once (joining the ether hub, or alone when the
 * ether address is empty), then opens chip slot 0 and drives it with whole
 * SPI frames. Pin changes are reported through the callback from the
 * library's own thread. docs/ether-protocol.md describes the ether side. */
#ifndef PLIMSEY_H
#define PLIMSEY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plimsey plimsey_t;

/* Library pin identifiers. */
#define PLIMSEY_PIN_ID_DIO1 1
#define PLIMSEY_PIN_ID_BUSY 2

typedef void (*plimsey_pin_cb)(void* user, int pin, int level);

/* Joins the ether at `ether_addr` ("host:port") as station `node_id`, from
 * `bind_addr`. An empty `ether_addr` makes a radio alone: it transmits and
 * completes, nobody hears it. Returns 0 when joined, non-zero when the hub
 * refused the station or did not answer within a few seconds. */
int plimsey_station_open(int node_id, const char* bind_addr, const char* ether_addr);

/* Opens chip `slot` (only 0 exists). Returns null on failure. */
plimsey_t* plimsey_open(int slot, plimsey_pin_cb cb, void* user);

/* Current level of a library pin (non-zero is high). */
int plimsey_pin(plimsey_t* chip, int pin);

/* Restarts the chip as after a pulse on its NRESET input. */
void plimsey_reset(plimsey_t* chip);

/* One SPI frame: `len` bytes clocked in from `tx` while `len` answer bytes
 * are clocked out into `rx`. The two may be one buffer; a null `tx` clocks
 * in zeros, a null `rx` drops the answer. */
void plimsey_transfer(plimsey_t* chip, const uint8_t* tx, size_t len, uint8_t* rx);

/* Additions beyond the node's needs: closing, counters and the reason of
 * the last failure, for tests and tools. */

/* Closes the chip: no callback runs once this returns. The handle may be
 * opened again with plimsey_open. */
void plimsey_close(plimsey_t* chip);

/* Sends the leave to the hub, stops the library thread and closes the chip.
 * Also done at exit. */
void plimsey_station_close(void);

/* Why the last plimsey_station_open failed ("" when it did not). */
const char* plimsey_station_error(void);

typedef struct plimsey_station_stats {
  uint64_t sent;          /* datagrams sent to the hub */
  uint64_t received;      /* datagrams accepted from the hub */
  uint64_t stranger;      /* dropped: not from the hub's address and port */
  uint64_t malformed;     /* dropped: failed the format checks, or addressed to another station */
  uint64_t unexpected;    /* dropped: well formed but out of turn (a signal before the welcome) */
  uint64_t send_errors;   /* datagrams the socket would not take */
  uint64_t locks_refused; /* locked signals the chip could not take (not in RX, other settings) */
  uint64_t rejoins;       /* times the station joined again after losing its hub */
  /* locks_refused by reason (each also told to the hub): */
  uint64_t refused_not_listening; /* not in RX (standby, FS, CAD, asleep) */
  uint64_t refused_transmitting;  /* in TX */
  uint64_t refused_busy;          /* already receiving another frame */
  uint64_t refused_mismatched;    /* in RX on another frequency, bandwidth, SF or packet type */
  uint64_t refused_late;          /* the frame began while in RX; the chip left RX before its signal came */
  uint64_t rx_done;        /* frames received intact (RxDone without CrcErr) */
  uint64_t rx_unread;      /* of those, never read: RxDone was cleared first */
  uint64_t rx_damaged_read_clean; /* frames with a CRC error read after CrcErr was cleared (a driver takes them as good) */
  uint64_t rx_read_again;  /* reads of a frame already read (no newer one came): a driver counting reads counts it twice */
  uint64_t refused_dropped; /* locks_refused: taken, then dropped before the frame's end came (left RX) */
  uint64_t rx_superseded;  /* of rx_done, lost to a newer frame that ended while RxDone was still set: the
                              buffer status shows only the newer one (an earlier damaged one's CrcErr fails
                              the read of an intact one), as on a chip whose host was busy for a frame */
} plimsey_station_stats_t;

/* Fills `out`; returns 0, or -1 when no station is open. */
int plimsey_station_stats(plimsey_station_stats_t* out);

/* Virtual time (docs/virtual-time.md). With BRACKLE_CLOCK=virtual in the
 * environment, plimsey_station_open also joins the hub's clock; the chip then
 * runs on the hub's time, and the host takes its own time from here: */

/* 1 when the open station runs on the hub's virtual clock. */
int plimsey_clock_virtual(void);
/* Virtual microseconds since the run started. */
uint64_t plimsey_clock_now_us(void);
/* The host's wall clock at virtual time 0, in Unix seconds. */
int64_t plimsey_clock_epoch(void);
/* A seed for the host's own draws, from the run's seed and the station id. */
uint64_t plimsey_clock_seed(void);
/* The main loop is idle until `until_us` (UINT64_MAX: no timer) or a wake. */
void plimsey_clock_wait(uint64_t until_us);
/* The main loop sleeps until `until_us`; wakes meanwhile are kept for the next wait. */
void plimsey_clock_sleep(uint64_t until_us);
/* Any thread, and async-signal-safe: ends the main loop's wait (or the next
 * one). When the hub counts the node idle, the wait ends only once the hub
 * has acknowledged that the node is busy again. */
void plimsey_clock_wake(void);

#ifdef __cplusplus
}
#endif

#endif
