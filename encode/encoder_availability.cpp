#include "encode/encoders.h"

// Every coding of the compression table has its own encoder.
bool encoder_available(uint32_t /*compression*/) {
    return true;
}
