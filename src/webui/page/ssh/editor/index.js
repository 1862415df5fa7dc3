// The entry editor, connection tests, connect flows and host-key dialogs.
import { provide } from '../hub.js';
import { connectEntry } from './connect.js';
import { openEntryEditor, testSavedEntry } from './editor.js';

provide({ connectEntry, openEntryEditor, testSavedEntry });
