// The page's command table and events: one instance of the api over the
// bridge, shared by every module of the page.

import { invoke, listen } from './bridge.js';
import { make_api } from './api.js';

export { listen };

export const api = make_api(invoke);
