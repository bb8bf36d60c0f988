-- A fleet of appliances on one PostgreSQL media configuration, each with a
-- database role of its own that reads and writes its own node's rows only
-- (row-level security). Run it with psql as the owner of the tables (the
-- role that ran `pbba media init`), after `pbba media init`:
--
--   psql "host=media-db.example.net dbname=media user=pbba_admin" \
--     -v ON_ERROR_STOP=1 -v pw_a="$(pwgen 24 1)" -v pw_b="$(pwgen 24 1)" \
--     -f fleet-roles.sql
--
-- The same without SQL, from the same admin connection:
--   pbba --media-db ... media init --row-security
--   pbba --media-db ... media add-node --db-role appl_a node-a
--   pbba --media-db ... media add-node --db-role appl_b node-b
-- (the roles themselves are made by the database's administrator).
--
-- Each appliance then connects as its own role, its password in a libpq
-- password file (never in the registry):
--   [MediaConfig]
--   Instance001 = host=media-db.example.net dbname=media user=appl_a sslmode=verify-full
-- and provisions with --node node-a; --node node-b with appl_a's role is
-- refused, and SQL as appl_a finds none of node-b's rows and may write none.

BEGIN;

-- One role per appliance.
CREATE ROLE appl_a LOGIN PASSWORD :'pw_a';
CREATE ROLE appl_b LOGIN PASSWORD :'pw_b';

-- Each node bound to the role its appliance connects as.
INSERT INTO ferrand (name, db_role) VALUES ('node-a', 'appl_a'), ('node-b', 'appl_b')
  ON CONFLICT (name) DO UPDATE SET db_role = excluded.db_role;

-- What every appliance reads: the settings and the nodes.
GRANT SELECT ON settings, ferrand TO appl_a, appl_b;
-- What it writes: rows of its libraries, mount paths, devices and volumes.
GRANT SELECT, INSERT, UPDATE, DELETE ON maglib, mount_path, disk_device, disk_volume
  TO appl_a, appl_b;
GRANT USAGE ON SEQUENCE maglib_id_seq, mount_path_id_seq, disk_device_id_seq,
  disk_volume_id_seq TO appl_a, appl_b;

-- Every role but the tables' owner sees and writes the rows of its own
-- nodes only (for INSERT and UPDATE the same test checks the new row).
ALTER TABLE maglib ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS pbba_own_rows ON maglib;
CREATE POLICY pbba_own_rows ON maglib
  USING (owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user));

ALTER TABLE mount_path ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS pbba_own_rows ON mount_path;
CREATE POLICY pbba_own_rows ON mount_path
  USING (owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user));

ALTER TABLE disk_device ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS pbba_own_rows ON disk_device;
CREATE POLICY pbba_own_rows ON disk_device
  USING (owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user));

ALTER TABLE disk_volume ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS pbba_own_rows ON disk_volume;
CREATE POLICY pbba_own_rows ON disk_volume
  USING (node_id IN (SELECT id FROM ferrand WHERE db_role = current_user));

COMMIT;
