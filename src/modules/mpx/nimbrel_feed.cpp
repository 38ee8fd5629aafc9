// The codec feed module (see nimbrel_feed.h).
#include "modules/mpx/nimbrel_feed.h"

NimbrelFeedModule::NimbrelFeedModule(const FftBufferPair* am) {
    if (am) AttachFftBuffers(am);
}
