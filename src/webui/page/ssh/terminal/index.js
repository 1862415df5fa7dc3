// The SSH terminal surface: host tabs, shells, side panel, saved commands.
