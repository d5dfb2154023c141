-- The orphan collection runs on its own, every day at 02:00 UTC (the schedule a new one is given
-- through the task API), so that what the retention window keeps is removed once it has passed
-- without anyone starting it; a schedule an administrator set before is left as it is.
INSERT INTO task_cron_configuration (task_type, cron_expression, enabled, created_by)
SELECT 'ORPHAN_GC', '0 0 2 * * *', 1, -1
WHERE NOT EXISTS (SELECT 1 FROM task_cron_configuration WHERE task_type = 'ORPHAN_GC');
