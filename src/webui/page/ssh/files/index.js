// The SFTP file panel of a shell's side panel.
