// Start once the document has been parsed (the script is deferred).
if (typeof document !== "undefined" && document.getElementById("app")) init();
