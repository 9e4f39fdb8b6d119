// Status replies the monitor does not understand: each is logged once, until a
// status is understood again.
#ifndef TERNOX_CORE_UNKNOWN_STATUS_H_
#define TERNOX_CORE_UNKNOWN_STATUS_H_

#include "base/byte_string.h"

// Takes the reply of a successful status poll and the text it was read from (the
// reply itself from a serial UPS, the served ups.status over the network). A reply
// that is none of "08", "0C", "10" and "40" is logged as UPS status "TEXT" not
// understood, the first time that text arrives since start or since a status was
// last understood.
void NoteStatusReply(const ByteString& reply, const ByteString& text);

// Forgets the texts seen so far, as at start.
void ForgetUnknownStatuses();

// The log text for a reply that is not understood; control characters are shown
// as \xHH so that a reply can never break the log into lines.
ByteString UnknownStatusText(const ByteString& reply);

#endif  // TERNOX_CORE_UNKNOWN_STATUS_H_
