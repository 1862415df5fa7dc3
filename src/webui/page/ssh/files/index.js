// The SFTP file panel of an SSH shell's side panel.
import { provide } from '../hub.js';
import { renderFilesPanel } from './panel.js';

provide({ renderFilesPanel });
