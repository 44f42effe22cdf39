// The page's command table and events: one instance of the api over the
// bridge, shared by every module of the page.

import { invoke, listen, on_reconnect } from './bridge.js';
import { make_api } from './api.js';

export { listen, on_reconnect };

export const api = make_api(invoke);
