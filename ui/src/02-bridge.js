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

function errMsg(e) {
  if (e && typeof e === "object" && typeof e.message === "string" && e.message) return e.message;
  if (typeof e === "string") return e;
  return "Något gick fel. Försök igen.";
}

function errKind(e) {
  if (e && typeof e === "object") return e.kind;
  return "other";
}
