// Loader: works out the addresses of the server from the address the page was
// loaded from, opens (or keeps) the browser's session by loading objects.js,
// then starts the application.
"use strict";
var kvProxyString = (typeof kvProxyPrefix === "string") ? kvProxyPrefix : "";
var kvObjectsAddress = window.location.host + kvProxyString;
var kvSourcesAddress = kvObjectsAddress;
var kvObjectsURL = window.location.protocol + "//" + kvObjectsAddress + "/";
var kvSourcesURL = kvObjectsURL;
// The WebSocket goes to the host the page came from: the server admits a
// page's requests only when their origin and host agree.
var kvUpdateURL = (window.location.protocol === "https:" ? "wss://" : "ws://") + kvObjectsAddress + "/websocket/";
var KV = null;  // the constants of objects.js

// Loads objects.js (with the session kept in this tab) and evaluates it in a
// scope of its own, so that it can be loaded again when the session ends.
function kvLoadObjects() {
  var sid = window.sessionStorage.getItem("gui_sid");
  var url = kvObjectsURL + "objects.js" + (sid ? "?" + sid : "");
  return fetch(url, {cache: "no-store"}).then(function (reply) {
    if (reply.status === 409) {
      window.sessionStorage.removeItem("gui_sid");
      throw new Error("session refused");
    }
    if (!reply.ok) throw new Error("objects.js: " + reply.status);
    return reply.text();
  }).then(kvEvaluateObjects);
}

// Evaluates the text of objects.js into KV and keeps its session for this tab.
function kvEvaluateObjects(text) {
    var names = ["WEBSOCKETS_SUPPORTED", "APPLICATION_NAME", "MULTI_INSTANCE", "START_IN_OVERVIEW",
                 "STRUCTURE_FILE", "PASSWORD_REQUIRED", "GUI_INDEX", "WIDGETTYPE", "SCALETYPE", "POPUP_IDS", "PAGE_TEXTS", "PAGE_TEXTS_MARK",
                 "PDISPLAYONE_CPU_COLOR_ORANGE_THRESHOLD", "PDISPLAYONE_CPU_COLOR_RED_THRESHOLD",
                 "WIDGETS", "T", "MAX_KOEK_ERRORS", "ID_IDCOUNT", "MAX_SIZE_X_WAVE", "MAX_SIZE_Y_WAVE",
                 "MAX_SIZE_X_SPECTRUM", "MAX_SIZE_Y_SPECTRUM", "MAX_SIZE_X_MPX", "MAX_SIZE_Y_MPX"];
    var body = text + "\nreturn {" + names.map(function (n) { return n + ": " + n; }).join(", ") + "};";
    KV = (new Function(body))();
    window.sessionStorage.setItem("gui_sid", KV.GUI_INDEX);
    return KV;
}

// Retries until the server hands out a session (it answers 503 while the
// processing instance is not there yet, 404 while it stops).
function kvLoadObjectsRetrying() {
  return kvLoadObjects().catch(function () {
    return new Promise(function (resolve) { window.setTimeout(resolve, 1000); }).then(kvLoadObjectsRetrying);
  });
}

// A text fetched while the page loads: the request holds the page's load
// event, so that a browser that draws the page once it has loaded (a
// screenshot) sees its contents. Null when it fails.
function kvLoadText(url) {
  try {
    var request = new XMLHttpRequest();
    request.open("GET", url, false);
    request.send();
    return request.status === 200 ? {status: 200, text: request.responseText} : {status: request.status, text: null};
  } catch (e) {
    return {status: 0, text: null};
  }
}

function kvStartApplication() {
  // The operator's parts (main screen, questions, stale-view notes) and the
  // update records' readers first, then the application, which calls them;
  // in this order.
  ["js/console-min.js", "js/records-min.js", "js/dynamic-min.js"].forEach(function (file) {
    var s = document.createElement("script");
    s.async = false;
    s.src = kvSourcesURL + file;
    document.head.appendChild(s);
  });
}

(function () {
  // The first session while the page loads; after a refusal or without a
  // server, the retrying way.
  var sid = window.sessionStorage.getItem("gui_sid");
  var first = kvLoadText(kvObjectsURL + "objects.js" + (sid ? "?" + sid : ""));
  if (first.text !== null) {
    try {
      kvEvaluateObjects(first.text);
      kvStartApplication();
      return;
    } catch (e) {
      KV = null;
    }
  }
  if (first.status === 409) window.sessionStorage.removeItem("gui_sid");
  kvLoadObjectsRetrying().then(kvStartApplication);
})();
