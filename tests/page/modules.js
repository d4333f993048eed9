// The page exactly as the window runs it (page/main.js), with the modules the
// tests look into handed to them as window.modules. It is one bundle, so these
// are the very modules the page runs, state and all.
import "../../src/clientwindow/page/main.js";
import * as core from "../../src/clientwindow/page/core.js";
import * as paths from "../../src/clientwindow/page/paths.js";
import * as request from "../../src/clientwindow/page/request.js";
import * as sharing from "../../src/clientwindow/page/sharing.js";
import * as tasks from "../../src/clientwindow/page/tasks.js";
import * as update from "../../src/clientwindow/page/update.js";
import * as words from "../../src/clientwindow/page/words.js";

window.modules = { core, paths, request, sharing, tasks, update, words };
