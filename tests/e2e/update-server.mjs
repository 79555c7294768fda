// Stands in for the application's update server on 127.0.0.1 over HTTPS: a certificate from a
// test CA made here (the host trusts it through SSL_CERT_FILE) and a build signed with a minisign
// key made here (the host gets its public half through --update-pubkey).
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const PLATFORM = `linux-${process.arch === "arm64" ? "aarch64" : "x86_64"}`;

const run = (program, args) => execFileSync(program, args, { stdio: ["ignore", "ignore", "pipe"] });
const base64 = (file) => readFileSync(file).toString("base64");

function makeCertificate(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const f = (name) => join(dir, name);
  run("openssl", ["req", "-x509", ...ec, "-days", "2", "-subj", "/CN=Pelmo Test CA", "-keyout", f("ca.key"), "-out", f("ca.pem")]);
  run("openssl", ["req", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr")]);
  writeFileSync(f("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run("openssl", ["x509", "-req", "-days", "2", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
    "-CAcreateserial", "-extfile", f("server.ext"), "-out", f("server.pem")]);
  return { ca: f("ca.pem"), cert: readFileSync(f("server.pem")), key: readFileSync(f("server.key")) };
}

// Offers `version` with `build` as this platform's artifact.
export async function startUpdateServer(dir, { version, build }) {
  mkdirSync(dir, { recursive: true });
  const tls = makeCertificate(dir);
  run("minisign", ["-G", "-f", "-W", "-p", join(dir, "release.pub"), "-s", join(dir, "release.key")]);
  const artifact = join(dir, "pelmo");
  writeFileSync(artifact, build);
  run("minisign", ["-S", "-s", join(dir, "release.key"), "-m", artifact, "-x", `${artifact}.minisig`, "-t", "test build"]);

  const requests = [];
  const server = createServer({ cert: tls.cert, key: tls.key }, (req, res) => {
    requests.push(req.url);
    const base = `https://127.0.0.1:${server.address().port}`;
    if (req.url === "/latest.json") {
      const manifest = { version, platforms: { [PLATFORM]: { url: `${base}/pelmo`, signature: base64(`${artifact}.minisig`) } } };
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(manifest));
    }
    if (req.url === "/pelmo") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      return res.end(build);
    }
    res.writeHead(404);
    res.end("not here");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    endpoint: `https://127.0.0.1:${server.address().port}/latest.json`,
    pubkey: base64(join(dir, "release.pub")),
    caFile: tls.ca,
    requests,
    close: () => server.close(),
  };
}
