// The entry editor, connection tests, connect flows and host-key dialogs.
