// The parameters dialog: port, chip, topmark and the OTP zone.
#pragma once

void run_parameters_dialog();
