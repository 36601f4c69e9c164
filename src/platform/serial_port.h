// The serial port interface: COM1 and COM2 on POSIX termios, and serial lines of their own
// for front ends that run several jobs at once.
// COM1 is $TORVEK_COM1 (else /dev/ttyS0), COM2 is $TORVEK_COM2 (else /dev/ttyS1); either
// may be usb:SERIAL, the USB adapter with that serial number, looked up at each open.
// With TORVEK_TRACE=FILE every event (open, bytes, time-outs, close) is appended to FILE;
// the lines are buffered and written at com_close, at exit and by com_trace_flush.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_transport.h"

struct termios;

// com_error after each call: 0 success, COM_TIMEOUT when no byte came within the limit,
// any other value a failure of its own.
constexpr int COM_OK = 0;
constexpr int COM_NOT_OPEN = 1;    // no such port, or it is not open
constexpr int COM_OPEN_FAILED = 2; // missing path, not a terminal, in use, refused settings
constexpr int COM_IO_ERROR = 3;
constexpr int COM_DEVICE_GONE = 4; // hung up: readable but nothing to read
constexpr int COM_BAD_SETTINGS = 5;
constexpr int COM_TIMEOUT = 99;

extern int com_error;

// One serial line and what its calls keep between them. The com_* functions work on the
// two lines of COM1 and COM2 (com_line) and copy each call's error into com_error; the
// line_* functions work on any line and leave its error in the line, so lines used from
// different threads never share one. A line_* wait runs the idle routine it is given
// (none by default); the com_* calls run the default one (default_wait_idle: the console's
// rendering once the full screen has a backend).
struct ComLine {
    explicit ComLine(int number = 1, std::string path = {});
    ComLine(const ComLine&) = delete;
    ComLine& operator=(const ComLine&) = delete;
    ~ComLine();

    int number;         // n of "COMn" in the trace; 1 and 2 also pick $TORVEK_COMn
    std::string path;   // the tty; empty: $TORVEK_COMn (else /dev/ttyS0, /dev/ttyS1)
    int error = COM_OK;  // after each call, as com_error

    // The line's own state, for serial_port.cpp.
    int fd = -1;
    int timeout_ms = 1000;
    std::string open_failure;
    int open_errno = 0;
    bool exclusive = false;         // TIOCEXCL set by us, to be cleared at close
    std::string modem_noted_trace;  // the TORVEK_TRACE "DTR/RTS not settable" was said in
    // The USB adapter's latency timer as the last fresh open found it (-1: it has none),
    // its sysfs attribute, and whether the open set it to 1 ms (the found value goes back
    // when the descriptor is closed: at the end of the run for a held line).
    int latency_found_ms = -1;
    std::string latency_path;
    bool latency_lowered = false;
    int latency_slot = -1;  // its entry for com_latency_restore_from_signal, -1 none
    // While the line is held (line_hold): the descriptor kept open and locked between
    // operations, the path it was opened by and the line settings it was found with.
    bool holding = false;
    int held_fd = -1;
    std::string held_path;
    std::unique_ptr<termios> found;
};

// COM1 (port 1) or COM2 (port 2); nullptr for any other number.
ComLine* com_line(int port);

void line_open(ComLine& line, int32_t baud, int parity, int data_bits, int stop_bits);
void line_set_timeout(ComLine& line, double seconds);
void line_flush_tx(ComLine& line);
void line_flush_rx(ComLine& line);
int line_put_byte(ComLine& line, uint8_t byte, const WaitIdle* idle = nullptr);
int line_put_block(ComLine& line, const uint8_t* block, int count, const WaitIdle* idle = nullptr);
int line_get_byte(ComLine& line, const WaitIdle* idle = nullptr);
void line_close(ComLine& line);
// While a line is held (the batch mode's whole run), line_close leaves it open and locked,
// flock and TIOCEXCL, with its input and output flushed and DTR/RTS dropped, and the next
// line_open of the same path takes it up again, so no other program can take the port
// between two operations; the bytes on the line are the same. line_hold(line, false) lets
// go of it (at once, or at the line_close of an operation still open) and gives it back the
// line settings it was found with.
void line_hold(ComLine& line, bool hold);
// The line as the device engine's transport: context &line; its calls are the line_* above
// (the line's error stays in it for the caller to read).
LineTransport serial_line_transport(ComLine& line);
// An adapter whose latency timer holds every answer longer than this is set to it at open,
// where its sysfs attribute can be written.
constexpr int LATENCY_TIMER_WANTED_MS = 1;
// The tty the line opens, and why its last open failed (as com_port_path, com_open_failure).
const char* line_path(const ComLine& line);
const char* line_open_failure(const ComLine& line, int* error_number);

// Opens port 1 or 2 (exclusively: a port held by another program fails, and no other
// program can open it until com_close) with the line settings given; the buffer sizes,
// base address and interrupt line are the kernel's. The program's own terminal is refused.
void com_open(int port, int32_t baud, int parity, int data_bits, int stop_bits, int rx_size,
              int tx_size, int base, int irq);
// The time limit of every later waiting call on the port.
void com_set_timeout(int port, double seconds);
void com_flush_tx(int port);
void com_flush_rx(int port);
int com_put_byte(int port, uint8_t byte);
int com_put_block(int port, const uint8_t* block, int count);
// The next received byte 0..255, or -1 (com_error COM_TIMEOUT on a time-out).
int com_get_byte(int port);
void com_close(int port);

// line_hold for COM1 and COM2 both.
void com_hold_ports(bool hold);

// The tty path a port number stands for (for messages and tests).
const char* com_port_path(int port);
// $TORVEK_COMn names COM1's or COM2's tty (it is set and not empty).
bool com_port_set_by_environment(int port);
// Names the tty for a port instead of TORVEK_COMn (the batch mode's --port PATH);
// nullptr goes back to the environment.
void com_set_port_path(int port, const char* path);
// Why the port's last open failed ("" after a good one), and the system's error number
// for it (0 when the reason is not the system's).
const char* com_open_failure(int port, int* error_number);

// Sends the trace to standard error instead of TORVEK_TRACE (the batch mode's -vv), in the
// same lines and at the same moments.
void com_trace_to_standard_error();
// The file TORVEK_TRACE names ("" for none), which the trace appends to.
const char* com_trace_file();

// Puts back every latency timer an open line set to 1 ms, for the paths that end the
// program by a signal without closing its lines. Safe in a signal handler.
void com_latency_restore_from_signal();

// Writes out the trace lines not yet written, for the paths that end the program without
// com_close. Safe in a signal handler: write(2) and signal-mask calls only.
void com_trace_flush();
