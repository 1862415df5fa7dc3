// The entry points views offer one another and the shell. A view never
// imports another view: it calls views.<name>, and main.js registers every
// member before the page starts.

export const views = {};

export function registerViews(members) {
  Object.assign(views, members);
}
