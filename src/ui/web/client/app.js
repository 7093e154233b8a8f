// The panel's client is filled in by its own change; every non-GET request sends
// the header "X-Requested-With: kvirn-panel".
'use strict';
