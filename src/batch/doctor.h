// torvek --doctor: the port and the programmer looked at, and what to put right, for the
// operator; the chip is only read from.
#pragma once

#include "batch/batch_args.h"

// Prints the report of every --port (else of the settings' COM port) on standard output,
// as text or with --json one JSON object a port; returns the worst port's exit code: 0 all
// ok, 3 warnings, 5 no contact, 2 a port that names nothing.
int doctor_main(const BatchJob& job);
