/*
 * Turns an engine fault code into one sentence from the message catalog, printing the fault's
 * address and byte values in hex for the codes that use them.
 */
#include "batch/batch_texts.h"

#include <cstdio>
#include <cstring>

#include "platform/messages.h"

std::string failure_text(const DeviceFault& fault) {
    switch (fault.what) {
    case FAILURE_NO_ZONE: return tr("no OTP zone defined");
    case FAILURE_NO_CONTACT: return tr("no contact with the device");
    case FAILURE_MISMATCH:
        return trf("address: %04X buffer: %02X OTP memory: %02X", unsigned(fault.address), unsigned(fault.buffer_byte),
                   unsigned(fault.chip_byte));
    case FAILURE_NOT_BLANK: return trf("address: %04X OTP memory: %02X", unsigned(fault.address), unsigned(fault.chip_byte));
    case FAILURE_BAD_ARGUMENT: return trf("the image ends at %04X, before the zone does", unsigned(fault.address));
    }
    // The switch has no default, so a code without a case ends here.
    return tr("no contact with the device");
}
