// Entry of the page script "permission-editor.js" (still to be written). It shares no module state
// with the main script and reaches it only through window.TavixHost, which
// exists once app.js has run; the main script treats this script's global as
// optional.
