/* A C99 program built against the installed header and pkg-config file only, run against
 * torvek-sim emulators: c_program PLAIN SILENT STUCK TIMED FOLDER
 *   PLAIN   a blank Z86E08
 *   SILENT  one that never answers
 *   STUCK   a Z86E08 whose cell 0042h reads 00h and that does not confirm the option bits
 *   TIMED   a Z86E08 paced as a 9600-baud line (a full write takes seconds)
 *   FOLDER  a scratch folder for code files
 * Prints a line per failed check and exits 1 when there was one. */
#define _POSIX_C_SOURCE 200809L
#include <torvek/torvek.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

#define CHECK_CODE(call, expected)                                                                     \
    do {                                                                                               \
        int got_ = (call);                                                                             \
        if (got_ != (expected)) {                                                                      \
            fprintf(stderr, "%s:%d: %s gave %d (%s), expected %s\n", __FILE__, __LINE__, #call, got_, \
                    torvek_strerror(got_), #expected);                                                \
            ++failures;                                                                                \
        }                                                                                              \
    } while (0)

struct progress_log {
    unsigned calls, last_done, last_total, cancel_at;
    int in_order;
    torvek *cancel;
};

static void on_progress(void *user, unsigned done, unsigned total) {
    struct progress_log *log = (struct progress_log *)user;
    if (done != log->last_done + 1 && done != total) log->in_order = 0;
    ++log->calls;
    log->last_done = done;
    log->last_total = total;
    if (log->cancel && done == log->cancel_at) torvek_cancel(log->cancel);
}

static void write_text(const char *folder, const char *name, const char *text, size_t size, char *path) {
    sprintf(path, "%s/%s", folder, name);
    FILE *f = fopen(path, "wb");
    if (!f) {
        perror(path);
        exit(2);
    }
    fwrite(text, 1, size, f);
    fclose(f);
}

static void load_files(const char *folder) {
    unsigned char image[16];
    char path[4096], why[256];
    /* Each format by its extension, with FFh around the file's bytes. */
    const struct {
        const char *name, *text;
    } good[] = {
        {"fw.hex", ":0400000001020304F2\n:00000001FF\n"},
        {"fw.HEX", ":0400000001020304F2\n:00000001FF\n"},
        {"fw.s19", "S107000001020304EE\nS9030000FC\n"},
        {"fw.srec", "S107000001020304EE\nS9030000FC\n"},
        {"fw.bin", "\x01\x02\x03\x04"},
    };
    for (size_t i = 0; i < sizeof good / sizeof good[0]; ++i) {
        write_text(folder, good[i].name, good[i].text, strlen(good[i].text), path);
        memset(image, 0, sizeof image);
        CHECK_CODE(torvek_load_file(path, image, sizeof image, why, sizeof why), TORVEK_OK);
        CHECK(image[0] == 1 && image[1] == 2 && image[2] == 3 && image[3] == 4 && image[4] == 0xFF && image[15] == 0xFF);
        CHECK(why[0] == 0);
    }
    /* Strict: a wrong record checksum, a record past the image, a missing file, no data. */
    const struct {
        const char *name, *text;
        size_t len;
    } bad[] = {
        {"sum.hex", ":0400000001020304F3\n:00000001FF\n", 16},
        {"far.hex", ":0100200001DE\n:00000001FF\n", 16},
        {"sum.s19", "S107000001020304EF\nS9030000FC\n", 16},
        {"big.bin", "\x01\x02\x03\x04", 3},
        {"empty.hex", ":00000001FF\n", 16},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        write_text(folder, bad[i].name, bad[i].text, strlen(bad[i].text), path);
        why[0] = 0;
        CHECK_CODE(torvek_load_file(path, image, bad[i].len, why, sizeof why), TORVEK_E_FILE);
        CHECK(strstr(why, bad[i].name) != NULL);
        if (!strstr(why, bad[i].name)) fprintf(stderr, "  why: %s\n", why);
    }
    sprintf(path, "%s/missing.hex", folder);
    CHECK_CODE(torvek_load_file(path, image, sizeof image, why, sizeof why), TORVEK_E_FILE);
    CHECK_CODE(torvek_load_file(NULL, image, sizeof image, why, sizeof why), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_load_file(path, image, 0, NULL, 0), TORVEK_E_BAD_ARGUMENT);
}

static void bad_arguments(const char *plain) {
    torvek *t = (torvek *)1;
    CHECK_CODE(torvek_open(NULL, "E08", &t), TORVEK_E_BAD_ARGUMENT);
    CHECK(t == NULL);
    CHECK_CODE(torvek_open(plain, "E09", &t), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_open(plain, NULL, &t), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_open(plain, "E08", NULL), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_open("/nonexistent/tty", "E08", &t), TORVEK_E_PORT);
    CHECK(t == NULL);
    CHECK_CODE(torvek_open("/dev/null", "E08", &t), TORVEK_E_PORT);
    CHECK_CODE(torvek_blank(NULL), TORVEK_E_BAD_ARGUMENT);
    torvek_close(NULL);
    CHECK(strcmp(torvek_strerror(TORVEK_E_MISMATCH), torvek_strerror(TORVEK_E_NOT_BLANK)) != 0);
    CHECK(strcmp(torvek_strerror(12345), "unknown error") == 0);
}

static void plain_chip(const char *plain) {
    torvek *t = NULL;
    CHECK_CODE(torvek_open(plain, "z86e08", &t), TORVEK_OK);
    if (!t) return;
    /* The port is held: a second handle on it fails. */
    torvek *again = NULL;
    CHECK_CODE(torvek_open(plain, "E08", &again), TORVEK_E_PORT);
    CHECK(again == NULL);

    unsigned lower = 1, upper = 1, top = 1;
    CHECK_CODE(torvek_get_zone(t, &lower, &upper, &top), TORVEK_OK);
    CHECK(lower == 0 && upper == 0x7FF && top == 0x7FF);
    CHECK_CODE(torvek_set_zone(t, 0x10, 0x800), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_set_zone(t, 0x20, 0x10), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_set_options(t, "SL1925", 0), TORVEK_E_BAD_ARGUMENT); /* a Z86E02 topmark */
    CHECK_CODE(torvek_set_options(t, NULL, TORVEK_OPTION_RC_OSCILLATOR), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_set_options(t, "sl1903", TORVEK_OPTION_WDT_ENABLE), TORVEK_OK);
    CHECK_CODE(torvek_set_options(t, NULL, 0), TORVEK_OK);

    struct progress_log log = {0, 0, 0, 0, 1, NULL};
    torvek_set_progress(t, on_progress, &log);
    CHECK_CODE(torvek_blank(t), TORVEK_OK);
    CHECK(log.calls == 2048 && log.last_done == 2048 && log.last_total == 2048 && log.in_order);
    CHECK(torvek_last_address(t) == 0x800);
    CHECK(torvek_last_mismatch(t, NULL, NULL, NULL) == 0);
    CHECK(strcmp(torvek_last_message(t), "") == 0);

    static unsigned char image[2048], back[2048];
    unsigned expected_sum = 0;
    for (unsigned a = 0; a < sizeof image; ++a) {
        image[a] = (unsigned char)(a * 7 + 3);
        expected_sum = (expected_sum + image[a]) & 0xFFFF;
    }
    /* Buffers are indexed by chip address: one byte short of the zone is refused. */
    CHECK_CODE(torvek_write(t, image, 0x7FF), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_verify(t, NULL, sizeof image), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_read(t, back, 100), TORVEK_E_BAD_ARGUMENT);
    CHECK_CODE(torvek_checksum(t, NULL), TORVEK_E_BAD_ARGUMENT);

    log.calls = 0, log.last_done = 0;
    CHECK_CODE(torvek_write(t, image, sizeof image), TORVEK_OK);
    CHECK(log.calls == 2048 && log.last_done == 2048);
    CHECK_CODE(torvek_verify(t, image, sizeof image), TORVEK_OK);
    CHECK_CODE(torvek_read(t, back, sizeof back), TORVEK_OK);
    CHECK(memcmp(back, image, sizeof image) == 0);
    unsigned sum = 0;
    CHECK_CODE(torvek_checksum(t, &sum), TORVEK_OK);
    CHECK(sum == expected_sum);

    /* A verify against another byte stops there with both bytes. */
    image[0x123] ^= 0x5A;
    CHECK_CODE(torvek_verify(t, image, sizeof image), TORVEK_E_MISMATCH);
    unsigned address = 0, want = 0, got = 0;
    CHECK(torvek_last_mismatch(t, &address, &want, &got) == 1);
    CHECK(address == 0x123 && want == image[0x123] && got == (unsigned)(image[0x123] ^ 0x5A));
    CHECK(torvek_last_address(t) == 0x123);
    CHECK(strstr(torvek_last_message(t), "0123") != NULL);
    image[0x123] ^= 0x5A;

    /* The chip is written now: the blank test stops at its first byte. */
    CHECK_CODE(torvek_blank(t), TORVEK_E_NOT_BLANK);
    CHECK(torvek_last_mismatch(t, &address, &want, &got) == 1);
    CHECK(address == 0 && want == 0xFF && got == image[0]);

    /* A zone: the read fills only its own addresses, the sum is the zone's. */
    CHECK_CODE(torvek_set_zone(t, 0x100, 0x1FF), TORVEK_OK);
    memset(back, 0xEE, sizeof back);
    CHECK_CODE(torvek_read(t, back, 0x200), TORVEK_OK);
    CHECK(back[0xFF] == 0xEE && back[0x200] == 0xEE && memcmp(back + 0x100, image + 0x100, 0x100) == 0);
    CHECK(torvek_last_address(t) == 0x200);
    unsigned zone_sum = 0;
    for (unsigned a = 0x100; a <= 0x1FF; ++a) zone_sum += image[a];
    CHECK_CODE(torvek_checksum(t, &sum), TORVEK_OK);
    CHECK(sum == (zone_sum & 0xFFFF));

    /* A cancel stops the run after the current exchange; the next run starts afresh. */
    struct progress_log stop = {0, 0, 0, 100, 1, t};
    torvek_set_progress(t, on_progress, &stop);
    CHECK_CODE(torvek_verify(t, image, sizeof image), TORVEK_E_CANCELLED);
    CHECK(torvek_last_address(t) == 0x100 + 100);
    CHECK(stop.calls == 100);
    torvek_set_progress(t, NULL, NULL);
    CHECK_CODE(torvek_verify(t, image, sizeof image), TORVEK_OK);
    /* A cancel while nothing runs stops the next run at once. */
    torvek_cancel(t);
    CHECK_CODE(torvek_checksum(t, &sum), TORVEK_E_CANCELLED);
    CHECK_CODE(torvek_checksum(t, &sum), TORVEK_OK);
    torvek_close(t);

    /* Closed, the port is free again. */
    CHECK_CODE(torvek_open(plain, "E08", &again), TORVEK_OK);
    torvek_close(again);
}

static void silent_programmer(const char *silent) {
    torvek *t = NULL;
    CHECK_CODE(torvek_open(silent, "E02", &t), TORVEK_OK);
    if (!t) return;
    CHECK_CODE(torvek_blank(t), TORVEK_E_NO_CONTACT);
    CHECK(strstr(torvek_last_message(t), "no contact") != NULL);
    unsigned sum = 0;
    CHECK_CODE(torvek_checksum(t, &sum), TORVEK_E_NO_CONTACT);
    torvek_close(t);
}

static void stuck_cell(const char *stuck) {
    torvek *t = NULL;
    CHECK_CODE(torvek_open(stuck, "E08", &t), TORVEK_OK);
    if (!t) return;
    unsigned address = 0, want = 0, got = 1;
    CHECK_CODE(torvek_blank(t), TORVEK_E_NOT_BLANK);
    CHECK(torvek_last_mismatch(t, &address, &want, &got) == 1);
    CHECK(address == 0x42 && want == 0xFF && got == 0x00);

    static unsigned char image[2048];
    memset(image, 0x3C, sizeof image);
    CHECK_CODE(torvek_write(t, image, sizeof image), TORVEK_E_MISMATCH);
    CHECK(torvek_last_mismatch(t, &address, &want, &got) == 1);
    CHECK(address == 0x42 && want == 0x3C && got == 0x00);

    /* Above the stuck cell the code goes in, but the option bits are not confirmed. */
    CHECK_CODE(torvek_set_zone(t, 0x100, 0x10F), TORVEK_OK);
    CHECK_CODE(torvek_set_options(t, NULL, TORVEK_OPTION_EPROM_PROTECT), TORVEK_OK);
    CHECK_CODE(torvek_write(t, image, 0x110), TORVEK_E_OPTION_FAILED);
    CHECK(torvek_last_mismatch(t, NULL, NULL, NULL) == 0);
    CHECK_CODE(torvek_set_options(t, NULL, 0), TORVEK_OK);
    CHECK_CODE(torvek_verify(t, image, 0x110), TORVEK_OK);
    torvek_close(t);
}

static torvek *signalled;
static void on_alarm(int signal_number) {
    (void)signal_number;
    torvek_cancel(signalled);
}

static void cancel_from_signal(const char *timed) {
    torvek *t = NULL;
    CHECK_CODE(torvek_open(timed, "E08", &t), TORVEK_OK);
    if (!t) return;
    signalled = t;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, NULL);
    struct itimerval later;
    memset(&later, 0, sizeof later);
    later.it_value.tv_usec = 400000;
    setitimer(ITIMER_REAL, &later, NULL);
    static unsigned char image[2048];
    memset(image, 0x00, sizeof image);
    CHECK_CODE(torvek_write(t, image, sizeof image), TORVEK_E_CANCELLED);
    const unsigned at = torvek_last_address(t);
    CHECK(at > 0 && at < 0x800);
    printf("cancelled by SIGALRM at %04X\n", at);
    torvek_close(t);
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: c_program PLAIN SILENT STUCK TIMED FOLDER\n");
        return 2;
    }
    bad_arguments(argv[1]);
    load_files(argv[5]);
    plain_chip(argv[1]);
    silent_programmer(argv[2]);
    stuck_cell(argv[3]);
    cancel_from_signal(argv[4]);
    printf("%s\n", failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
