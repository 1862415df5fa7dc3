// Names of the messages between the launcher page and the bootstrap script
// the reverse proxy injects into every remote page; both are built from here.

export const REMOTE_RESUME_REQUEST = 'tavix-resume-repaint-request';
export const REMOTE_RESUME_READY = 'tavix-resume-repaint-ready';
export const REMOTE_WORKSPACE_READY = 'tavix-workspace-ready';
export const REMOTE_WORKSPACE_ACTIVITY = 'tavix-workspace-activity';
