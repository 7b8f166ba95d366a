// Requests to the backend, with the account's bearer token.
import { state } from './state.js';

let refused = () => {};

// `fn` runs when the server refuses the token (401 to anything but a sign-in).
export function onRefused(fn) {
  refused = fn;
}

export async function api(method, path, body) {
  const headers = {};
  if (state.token) headers.Authorization = 'Bearer ' + state.token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (res.status === 401 && path !== '/api/auth/signin') {
    refused();
    throw new Error('You were signed out. Sign in again.');
  }
  if (!res.ok) {
    const error = new Error((data && data.error) || 'The server answered ' + res.status + '.');
    error.code = data && typeof data.code === 'string' ? data.code : '';
    throw error;
  }
  return data || {};
}
