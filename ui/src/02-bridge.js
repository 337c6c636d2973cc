// The bridge to the core: commands, events, the version, and error texts.

function call(cmd, args) {
  const api = window.__VREL__;
  if (!api) return Promise.reject("Sidans brygga till programmet saknas.");
  return api.invoke(cmd, args || {});
}

function listen(event, callback) {
  const api = window.__VREL__;
  if (!api) return Promise.reject("Sidans brygga till programmet saknas.");
  return api.listen(event, callback);
}

async function appVersion() {
  try {
    const v = await window.__VREL__.getVersion();
    return typeof v === "string" ? v : "";
  } catch (e) {
    return "";
  }
}

// The shell's texts for a call it could not hand to the core (an unknown command, an argument it
// could not read) are English words for developers; so are the messages of the script engine's
// own errors. The person gets the general sentence instead.
const SHELL_ERROR_TEXT = /^(invalid args `|Command \S* not found$)/;

function isScriptError(e) {
  return Object.prototype.toString.call(e) === "[object Error]"; // any realm's Error, TypeError…
}

function errMsg(e) {
  if (e && typeof e === "object" && !isScriptError(e) && typeof e.message === "string" && e.message) return e.message;
  if (typeof e === "string" && e && !SHELL_ERROR_TEXT.test(e)) return e;
  return "Något gick fel. Försök igen.";
}

function errKind(e) {
  if (e && typeof e === "object") return e.kind;
  return "other";
}
