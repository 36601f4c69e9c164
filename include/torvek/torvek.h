/* libtorvek: the Zilog Z86E02/E04/E08 OTP programmer driven from a program of one's own.
 *
 * One `torvek` is one programmer on one serial port, held (locked against every other
 * program) from torvek_open to torvek_close. Every operation runs over the zone, which
 * defaults to the whole chip; every buffer is indexed by chip address (buf[a] is address a)
 * and must reach the zone's upper address + 1. A handle is used by one thread at a time;
 * several handles on several ports may run at once from several threads. The library keeps
 * no global state of its own and writes nothing on standard output or standard error.
 * Usable from C99 and from C++. */
#ifndef TORVEK_TORVEK_H
#define TORVEK_TORVEK_H

#include <stddef.h>

#if defined(__GNUC__)
#define TORVEK_API __attribute__((visibility("default")))
#else
#define TORVEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes: TORVEK_OK, or one of the negative codes below (torvek_strerror names them). */
#define TORVEK_OK 0
#define TORVEK_E_NOT_BLANK (-1)     /* blank test: a byte is not FFh (torvek_last_mismatch) */
#define TORVEK_E_MISMATCH (-2)      /* write or verify: the chip's byte differs (torvek_last_mismatch) */
#define TORVEK_E_NO_CONTACT (-3)    /* the programmer did not answer, or stopped answering */
#define TORVEK_E_OPTION_FAILED (-4) /* the code was written, the option bits were not confirmed */
#define TORVEK_E_CANCELLED (-5)     /* torvek_cancel stopped the run */
#define TORVEK_E_BAD_ARGUMENT (-6)  /* a null pointer, an unknown chip or topmark, a zone or length that does not fit */
#define TORVEK_E_PORT (-7)          /* the port cannot be opened: missing, in use, not a tty */
#define TORVEK_E_FILE (-8)          /* torvek_load_file: the file cannot be read or is not well-formed */

/* The option bits of torvek_set_options (which ones a chip and topmark offer differs). */
#define TORVEK_OPTION_EPROM_PROTECT 0x01u
#define TORVEK_OPTION_LOW_EMI 0x02u
#define TORVEK_OPTION_AUTO_LATCH_DSB 0x04u
#define TORVEK_OPTION_WDT_ENABLE 0x08u
#define TORVEK_OPTION_EPROM_TEST_DSB 0x10u
#define TORVEK_OPTION_RC_OSCILLATOR 0x20u

/* The largest chip's memory (Z86E08: 2048 bytes); an image of this size fits every zone. */
#define TORVEK_MAX_MEMORY 2048u

typedef struct torvek torvek; /* one programmer on one port */

typedef void (*torvek_progress_fn)(void *user, unsigned done, unsigned total);

/* Opens PORT (a tty path, COM1 or COM2 as the program maps them: $TORVEK_COM1, else
 * /dev/ttyS0, or usb:SERIAL, the USB adapter with that serial number) for CHIP (E02, E04,
 * E08 or Z86E02, Z86E04, Z86E08, any case) and holds it. TORVEK_OK with *out set, else
 * *out is NULL: TORVEK_E_BAD_ARGUMENT (null pointer, unknown chip), TORVEK_E_PORT. Nothing
 * is sent to the programmer until the first operation. */
TORVEK_API int torvek_open(const char *port, const char *chip, torvek **out);
/* Lets the port go (its line settings as they were found) and frees T; NULL is ignored. */
TORVEK_API void torvek_close(torvek *t);

/* The zone every later operation runs over: LOWER..UPPER inclusive, inside the chip. */
TORVEK_API int torvek_set_zone(torvek *t, unsigned lower, unsigned upper);
/* The zone in force and the chip's highest address (any pointer may be NULL). */
TORVEK_API int torvek_get_zone(const torvek *t, unsigned *lower, unsigned *upper, unsigned *memory_top);
/* The chip's topmark (STANDARD, SL1925, SL186X, SL1903, PEC/SEC as the chip has them; NULL:
 * STANDARD) and the option bits (TORVEK_OPTION_*) programmed after every write; 0: none.
 * Bits the chip and topmark do not offer are TORVEK_E_BAD_ARGUMENT. */
TORVEK_API int torvek_set_options(torvek *t, const char *topmark, unsigned bits);
/* CB(USER, done, total) after every byte of a run (total: the zone's bytes), in the calling
 * thread; NULL: none. */
TORVEK_API void torvek_set_progress(torvek *t, torvek_progress_fn cb, void *user);
/* Asks the run under way (or, when none is, the next one) to stop after the current
 * exchange with the programmer; it then returns TORVEK_E_CANCELLED. Safe from any thread
 * and from a signal handler (one atomic store). */
TORVEK_API void torvek_cancel(torvek *t);

/* The operations. Each connects, runs over the zone and lets the line go again. */
TORVEK_API int torvek_blank(torvek *t);
/* The chip's zone into BUF[lower..upper]; the rest of BUF is left as it was. */
TORVEK_API int torvek_read(torvek *t, unsigned char *buf, size_t len);
/* Programs IMAGE[lower..upper] (image[0] is address 0), checking every byte as it is
 * written, then the option bits when set. */
TORVEK_API int torvek_write(torvek *t, const unsigned char *image, size_t len);
/* Compares the chip's zone with IMAGE[lower..upper]. */
TORVEK_API int torvek_verify(torvek *t, const unsigned char *image, size_t len);
/* The 16-bit sum of the chip's zone bytes into *SUM. */
TORVEK_API int torvek_checksum(torvek *t, unsigned *sum);

/* Where the last run stopped: the address it would have taken next (a failure's own
 * address; upper + 1 after a run that passed). */
TORVEK_API unsigned torvek_last_address(const torvek *t);
/* 1 when the last run ended on a byte that differs (TORVEK_E_NOT_BLANK, TORVEK_E_MISMATCH),
 * with its address, the byte expected (FFh for a blank test) and the chip's byte; else 0.
 * Any pointer may be NULL. */
TORVEK_API int torvek_last_mismatch(const torvek *t, unsigned *address, unsigned *expected, unsigned *actual);
/* The last operation's outcome in English with its detail ("mismatch at 0123: expected
 * 55, chip has 00", why the port did not open); "" after a run that passed. */
TORVEK_API const char *torvek_last_message(const torvek *t);

/* The English name of a return code. */
TORVEK_API const char *torvek_strerror(int code);

/* Reads the code file PATH strictly by its extension: .hex Intel HEX; .s19, .s28, .s37,
 * .srec, .mot S-records; anything else binary from address 0. IMAGE[0..len) is set to FFh,
 * then to the file's bytes. TORVEK_OK; TORVEK_E_FILE with the reason in WHY (may be NULL)
 * when the file cannot be read, is not well-formed, sets no byte or reaches past LEN;
 * TORVEK_E_BAD_ARGUMENT for a null pointer or LEN 0. */
TORVEK_API int torvek_load_file(const char *path, unsigned char *image, size_t len, char *why, size_t why_len);

#ifdef __cplusplus
}
#endif

#endif /* TORVEK_TORVEK_H */
