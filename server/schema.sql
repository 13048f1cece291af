-- One row per stored reading. The statement that fills it names no columns
-- ("INSERT INTO heatrec VALUES( ?, ?, ?, ? )"), so their order is part of the contract.
CREATE TABLE IF NOT EXISTS heatrec (
  reading_time DATETIME(6) NOT NULL,   -- when the call was served
  stored_time  DATETIME(6) NOT NULL,   -- the same instant, written again
  tag          VARCHAR(255) NOT NULL,  -- sensor tag
  temperature  DOUBLE NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
