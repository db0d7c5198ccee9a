// What the monitoring schemas' tests may read: the report builder's output.
