// The chat page. It reaches the program only through the functions the host
// binds into the window and learns everything through window.receive.
//
// Each part wires its own buttons when it is first imported; start-up comes
// last, once every part is in place.
import "./words.js";
import "./core.js";
import "./estimate.js";
import "./paths.js";
import "./rows.js";
import "./progress.js";
import "./chat.js";
import "./dialogs.js";
import "./confirm.js";
import "./reach.js";
import "./help.js";
import "./unfinished.js";
import "./composer.js";
import "./update.js";
import "./tasks.js";
import "./sharing.js";
import "./start.js";
