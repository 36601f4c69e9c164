// Waiting, and the rate at which waits and time limits run.
#pragma once

// Tests that run thousands of faulty device operations shorten every wait and every serial
// time limit by this factor; the program itself always runs at 1 (real time).
void set_time_scale(double factor);
double time_scale();
// Sleeps for ms milliseconds, scaled.
void sleep_ms(int ms);
