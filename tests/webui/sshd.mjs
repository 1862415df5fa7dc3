// A real OpenSSH sshd for the browser tests, on a free loopback port, with an
// ed25519 host key made per run and its configuration in a temporary folder.
// It logs in the throwaway test account that scripts/test-account.sh makes
// ("tavixssh", a random password only root can read, its only credential).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

export const SSH_USER = 'tavixssh';
const PASSWORD_FILE = '/var/lib/tavix-tests/ssh-password';

export function testAccountPassword() {
  try {
    return readFileSync(PASSWORD_FILE, 'utf8').trim();
  } catch (_) {
    throw new Error(`the test account's password is missing (${PASSWORD_FILE}): run scripts/test-account.sh`);
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every process below pid, from the parents /proc lists.
function descendantsOf(pid) {
  const parents = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat = '';
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch (_) {
      continue;
    }
    // The parent follows the command, which sits in parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parents.push([Number(name), Number(fields[1])]);
  }
  const found = [];
  const frontier = [pid];
  while (frontier.length) {
    const at = frontier.pop();
    for (const [child, parent] of parents) {
      if (parent === at) {
        found.push(child);
        frontier.push(child);
      }
    }
  }
  return found;
}

function fingerprintOf(publicKeyPath) {
  // "256 SHA256:abc... comment (ED25519)" → "SHA256:abc..."
  const out = execFileSync('ssh-keygen', ['-lf', publicKeyPath, '-E', 'sha256'], { encoding: 'utf8' });
  return out.split(/\s+/)[1];
}

// Options: port (reuse a port, e.g. to come back with a new host key),
// allowTcpForwarding and permitOpen ("host:port" list) for a bastion.
export async function startSshd({ port = 0, allowTcpForwarding = false, permitOpen = [] } = {}) {
  const password = testAccountPassword();
  const dir = await mkdtemp(path.join(tmpdir(), 'tavix-sshd-'));
  const hostKey = path.join(dir, 'ssh_host_ed25519_key');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', hostKey]);
  mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const listenPort = port || (await freePort());
  const lines = [
    `Port ${listenPort}`,
    'ListenAddress 127.0.0.1',
    `HostKey ${hostKey}`,
    'PidFile none',
    'UsePAM yes',
    'PermitRootLogin no',
    `AllowUsers ${SSH_USER}`,
    'PasswordAuthentication yes',
    'KbdInteractiveAuthentication yes',
    'PubkeyAuthentication no',
    'PrintMotd no',
    'LogLevel VERBOSE',
    'MaxStartups 64',
    'MaxSessions 64',
    `AllowTcpForwarding ${allowTcpForwarding ? 'yes' : 'no'}`,
    ...(permitOpen.length ? [`PermitOpen ${permitOpen.join(' ')}`] : []),
    'X11Forwarding no',
    'Subsystem sftp internal-sftp',
  ];
  const config = path.join(dir, 'sshd_config');
  await writeFile(config, `${lines.join('\n')}\n`);

  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const ready = `Server listening on 127.0.0.1 port ${listenPort}.`;
  await new Promise((resolve, reject) => {
    const reader = createInterface({ input: child.stderr });
    reader.on('line', (line) => {
      log += `${line}\n`;
      if (line.includes(ready)) resolve();
    });
    child.once('exit', (code) => reject(new Error(`sshd exited (${code}):\n${log}`)));
    child.once('error', reject);
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  return {
    port: listenPort,
    user: SSH_USER,
    password,
    fingerprint: fingerprintOf(`${hostKey}.pub`),
    dir,
    log: () => log,
    // Kills, by id, every process this sshd started for its connections, as
    // a crash of the server's side would; the listener stays.
    killSessions() {
      for (const pid of descendantsOf(child.pid)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch (_) {
          // Already gone.
        }
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      await rm(dir, { recursive: true, force: true });
    },
  };
}
