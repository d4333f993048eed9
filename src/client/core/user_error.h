// What a person reads when something fails: a sentence that says what
// happened and what to do, with the error as it came kept under it as the
// cause. Decided here once, so the console and the window say the same.
#pragma once

#include "base/error.h"

namespace kestil::client {

// The error led by the sentence a person can act on when it is one they
// can (the server cannot be reached, its certificate was refused); `err`
// itself otherwise. The result's text is the sentence, a line break and
// `err`'s text; `err` stays its cause for is()/api(). Applying it twice
// changes nothing.
base::Error UserError(const base::Error& err);
base::Status UserError(const base::Status& st);

// A link whose file or folder the server does not have (404) or no longer
// has (410), with the server's answer as the cause.
base::Error LinkGone(base::Error cause);
// Whether a server's answer with this status means the link is gone.
bool linkGoneStatus(int status);

}  // namespace kestil::client
