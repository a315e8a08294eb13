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
 * are clocked out into `rx`. */
void plimsey_transfer(plimsey_t* chip, const uint8_t* tx, size_t len, uint8_t* rx);

#ifdef __cplusplus
}
#endif

#endif
