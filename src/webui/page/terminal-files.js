'use strict';
// Placeholder until this page script is written; the main script treats its
// global as optional.
