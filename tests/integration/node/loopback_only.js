// Preloaded (node --require, through NODE_OPTIONS) into the Node.js clients the integration
// tests run, so that a test can show a client stays on loopback: every attempt to reach
// another host (a TCP or TLS connection, a DNS query, a UDP datagram) is appended as one
// JSON line to the file named by LOOPBACK_ONLY_LOG and fails before anything leaves the
// machine, as a refused connection or a failed lookup would.
'use strict';
const dgram = require('dgram');
const dns = require('dns');
const fs = require('fs');
const net = require('net');

const logFile = process.env.LOOPBACK_ONLY_LOG;

function isLoopback(host) {
  if (host === undefined || host === null || host === '') {
    return true; // Node.js then connects to localhost
  }
  const h = String(host).toLowerCase().replace(/^\[(.*)\]$/, '$1');
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' ||
    /^127\.\d+\.\d+\.\d+$/.test(h) || /^::ffff:127\.\d+\.\d+\.\d+$/.test(h);
}

function refuse(kind, host, port) {
  const line = JSON.stringify({ kind, host: String(host), port: port ?? null, pid: process.pid });
  if (logFile) {
    fs.appendFileSync(logFile, line + '\n');
  }
  const err = new Error(`loopback_only: ${kind} to ${host} refused`);
  err.code = 'ECONNREFUSED';
  return err;
}

// net.connect, tls.connect and every client built on them end in Socket#connect; its first
// argument is an options object, a port (host second), a path, or the already normalised
// [options, callback] pair that net.connect passes on.
const connect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function loopbackOnlyConnect(...args) {
  const first = Array.isArray(args[0]) ? args[0][0] : args[0];
  let host;
  let port;
  if (first !== null && typeof first === 'object') {
    if (first.path === undefined) {
      ({ host, port } = first);
    }
  } else if (typeof first === 'number' || /^\d+$/.test(String(first))) {
    port = first;
    host = typeof args[1] === 'string' ? args[1] : undefined;
  }
  if (!isLoopback(host)) {
    const err = refuse('connect', host, port);
    process.nextTick(() => this.destroy(err));
    return this;
  }
  return connect.apply(this, args);
};

function guardResolver(target, promises) {
  for (const name of Object.keys(target)) {
    if (!/^(lookup|resolve|reverse)/.test(name) || typeof target[name] !== 'function') {
      continue;
    }
    const original = target[name];
    target[name] = function loopbackOnlyResolve(hostname, ...rest) {
      if (isLoopback(hostname)) {
        return original.call(this, hostname, ...rest);
      }
      const err = refuse(`dns.${name}`, hostname);
      if (promises) {
        return Promise.reject(err);
      }
      const callback = rest.findLast((a) => typeof a === 'function');
      process.nextTick(() => callback && callback(err));
      return undefined;
    };
  }
}
guardResolver(dns, false);
guardResolver(dns.promises, true);
guardResolver(dns.Resolver.prototype, false);
guardResolver(dns.promises.Resolver.prototype, true);

// send(msg[, offset, length][, port][, address][, callback]): the address is the first text
// after the message.
const send = dgram.Socket.prototype.send;
dgram.Socket.prototype.send = function loopbackOnlySend(msg, ...rest) {
  const address = rest.find((a) => typeof a === 'string');
  if (!isLoopback(address)) {
    const err = refuse('udp', address);
    const callback = rest.findLast((a) => typeof a === 'function');
    process.nextTick(() => callback && callback(err));
    return undefined;
  }
  return send.call(this, msg, ...rest);
};

const udpConnect = dgram.Socket.prototype.connect;
dgram.Socket.prototype.connect = function loopbackOnlyUdpConnect(port, ...rest) {
  const address = rest.find((a) => typeof a === 'string');
  if (!isLoopback(address)) {
    const err = refuse('udp', address, port);
    const callback = rest.findLast((a) => typeof a === 'function');
    process.nextTick(() => (callback ? callback(err) : this.emit('error', err)));
    return undefined;
  }
  return udpConnect.call(this, port, ...rest);
};
