// The workspace frame and the SSH entry list; publishes window.TavixSSH.
